// The communication client in KORD mode, end to end through the socket
// driver against a KORD peer in Python (http.server with struct and zlib,
// reading chunked bodies itself): it decodes every packet of a request and
// logs its fields, and answers with packets built by route.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_vq_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_exchange_dump.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication_peer_test_support.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication_test_support.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_kord_parameters.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "platform/environment.h"
#include "platform/process_test_support.h"

namespace {

using http_testing::Com;
using http_testing::ScratchFolder;

// The code that Read answers when a packet inflates to more than the uncompressed length it
// announced. It differs from the plain E_FAIL of a packet refused before inflation, so the hostile
// cases can tell the two apart.
constexpr ZYLSysResult kBufferTooSmall = static_cast<ZYLSysResult>(0x8FFE007Au);

// The KORD peer. A request's packets are logged one line each ("PACKET
// field=value ..."; the byte order is big-endian when the URL says
// "SBE=True"), after the request line, the headers and the chunk sizes.
// The first path segment picks the answer; a ping (processor
// "RUZKordComServicesProcessor") is answered with 12 bytes except on
// "dead302" and on the second ping of "ping3".
constexpr const char* kKordPeer = R"PY(
import hashlib, http.server, socketserver, struct, sys, threading, zlib
log_path = sys.argv[1]
lock = threading.Lock()
pings = {}
def log(text):
    with lock:
        with open(log_path, "a") as f:
            f.write(text)
def packet(payload, be, seq=1, kind=1, compress=False, ulen=None, pad=0, plen=None):
    w = ">" if be else "<"
    body = zlib.compress(payload) if compress else payload
    fields = struct.pack(w + "6I", kind, seq, 1 if compress else 0, len(payload) if ulen is None else ulen, 4, 15000) + b"\0" * pad
    return struct.pack(">II", len(fields), len(body) if plen is None else plen) + fields + body
def error_packet(be, params=(b"a", b"b"), repeat=None, text_offset=None, zero=0, groups=None, L_delta=0, plen=0):
    w = ">" if be else "<"
    texts = b"X1\0E7\0" + b"".join(struct.pack(">I", len(p)) + p for p in params)
    L = 20 + len(texts)
    block = struct.pack(">IHH", L if repeat is None else repeat, 20 if text_offset is None else text_offset, 0)
    block += bytes([2, 2, 0, zero]) + bytes(groups or [len(params), 0, 0, 0]) + b"\0" * 4 + texts
    fields = struct.pack(w + "5I", 1, 0xFFFFFFFF, 0, 0, L + L_delta) + block
    return struct.pack(">II", len(fields), plen) + fields + b"\0" * plen
def describe(data, be):
    w = ">" if be else "<"
    H, P = struct.unpack(">II", data[:8])
    kind, seq, comp, ulen, blen, block, n = struct.unpack(w + "7I", data[8:36])
    name = data[36:36 + n].decode()
    flags, trigger = struct.unpack(w + "2I", data[36 + n:44 + n])
    payload = data[8 + H:8 + H + P]
    if comp & 1:
        payload = zlib.decompress(payload)
    return "PACKET seq=%d H=%d P=%d kind=%d comp=%d ulen=%d blen=%d block=%d n=%d name=%s flags=0x%x trigger=%d size=%d raw=%s plen=%d sha=%s\n" % (
        seq, H, P, kind, comp, ulen, blen, block, n, name, flags, trigger, len(data), data[:16].hex(),
        len(payload), hashlib.sha256(payload).hexdigest())
def hostile(case, be):
    limit = 65536
    return {
        "h-limit": lambda: packet(b"ok", be, pad=limit - 24),
        "h-past": lambda: packet(b"ok", be, pad=limit - 23),
        "p-limit": lambda: packet(b"p" * limit, be),
        "p-past": lambda: packet(b"p" * (limit + 1), be),
        "l-limit": lambda: error_packet(be),
        "l-past": lambda: error_packet(be, L_delta=1),
        "l-not-repeated": lambda: error_packet(be, repeat=7),
        "text-past-l": lambda: error_packet(be, text_offset=200),
        "zero-byte": lambda: error_packet(be, zero=1),
        "params-past-l": lambda: error_packet(be, groups=[3, 0, 0, 0]),
        "huge-h": lambda: struct.pack(">II", 0xFFFFFFF0, 16) + b"\0" * 64,
        "announced-past": lambda: packet(b"\0" * 1024, be, compress=True, ulen=limit + 1),
        "inflates-past": lambda: packet(b"\0" * (1 << 20), be, compress=True, ulen=4096),
        "bomb": lambda: bomb(be),
        "cut": lambda: packet(b"0123456789", be)[:-3],
    }[case]()
def bomb(be):
    # A zlib stream of 1 GiB of zeros (about 1 MiB: one deflated MiB after a
    # full flush repeats byte for byte), announced as 5 MiB.
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = b"\0" * (1 << 20)
    first = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(block) + c.flush(zlib.Z_FULL_FLUSH)
    n = 1 << 30
    body = b"\x78\xda" + first + again * 1023 + c.flush() + struct.pack(">I", ((n % 65521) << 16) | 1)
    w = ">" if be else "<"
    fields = struct.pack(w + "6I", 1, 1, 1, 5 << 20, 4, 15000)
    return struct.pack(">II", len(fields), len(body)) + fields + body
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        be = "SBE=True" in self.path
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "")
        pieces, sizes = [], []
        if chunked:
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                sizes.append(size)
                if size:
                    pieces.append(self.rfile.read(size))
                self.rfile.readline()
                if size == 0:
                    break
        else:
            pieces.append(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        text = "REQ " + self.requestline + "\n" + "".join("H " + k + ": " + v + "\n" for k, v in self.headers.items())
        text += "CHUNKS " + ",".join(str(s) for s in sizes) + "\n"
        for piece in pieces:
            try:
                text += describe(piece, be)
            except Exception as e:
                text += "BROKEN %r\n" % e
        log(text + "--end--\n")
        route = self.path.split("/")[1]
        status, kord, body = 200, True, b""
        if "ProcName=RUZKordComServicesProcessor" in self.path:
            count = pings[route] = pings.get(route, 0) + 1
            if route == "dead302" or (route == "ping3" and count == 2):
                status = 500
            else:
                body = packet(struct.pack(">I", 7) + struct.pack(">Q", 9), be)
        elif route in ("live302", "dead302"):
            status = 302
            self.send_response(status)
            self.send_header("Location", "/login")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        elif route == "noxkord":
            kord, body = False, b"<html>login</html>"
        elif route == "split":
            a = bytes(i * 7 & 0xFF for i in range(10000))
            body = packet(a, be) + packet(b"", be, seq=2) + packet(b"B" * 20, be, seq=3) + packet(b"C" * 30, be, seq=4)
            body += packet(bytes(i % 251 for i in range(100000)), be, seq=5, compress=True)
        elif route == "error":
            body = packet(b"before", be) + error_packet(be)
        elif route == "kind0":
            body = packet(b"zero", be, kind=0)
        elif route == "hostile":
            body = hostile(self.path.split("/")[2], be)
        else:
            body = packet(b"pong", be)
        self.send_response(status)
        if kord:
            self.send_header("X-KORD", "1")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
)PY";

// Sets an environment variable for a scope and has the once-per-process
// KORD switches read again (at both ends).
class ScopedVariable {
 public:
  // The variable has to be set before the reload, since the reload is what makes the process look
  // at it again. Declared ahead of the Com in a scope, the object is destroyed after it, so the
  // whole exchange runs under the switch.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    platform::SetEnvironmentVariable(name_, value);
    ZYLSysHTTPCommunication::ReloadKordEnvironmentForTest();
  }
  // Leaves the variable empty rather than putting back an earlier value, then reloads so that the
  // next object in the process starts without the switch.
  ~ScopedVariable() {
    platform::SetEnvironmentVariable(name_, "");
    ZYLSysHTTPCommunication::ReloadKordEnvironmentForTest();
  }

 private:
  // An own copy, so the destructor does not depend on the constructor's pointer.
  std::string name_;
};

// A parameter table from key/value pairs.
struct Parameters {
  // Adds the pairs in the order given. Many tests pass a temporary that dies at the end of the
  // Begin statement, so the object under test must have taken what it needs from the table by the
  // time SetConnectionParameters returns.
  Parameters(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    for (const auto& [key, value] : pairs) table.Add(QALUnicodeString(key), value);
  }
  ZYLSysKordParameterTable table;
};

// Bytes that zlib cannot make shorter.
std::string Incompressible(std::size_t size) {
  // A linear congruential generator with a fixed seed: each call with the same size gives the same
  // bytes, so the tests can expect exact packet sizes. The first state is 12345 * 1103515245 +
  // 12345 modulo 2^32 = 3554416254, whose top byte is 0xD3.
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    // Unsigned arithmetic wraps by definition here; a signed state would make the overflow
    // undefined.
    state = state * 1103515245u + 12345u;
    // Takes the top byte because the low bits of a generator with a power-of-two modulus repeat
    // after short periods, which zlib could exploit.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Gives the base class the peer's source through kProgram and adds the steps the tests share. A
// test begins an object, exchanges one payload and then looks at two sides: the object's results
// and texts, and the peer's log. The log grows until ForgetLog, so a count from Packets covers the
// exchanges since then.
class KordPeerTest : public http_testing::UpstreamTest<KordPeerTest> {
 public:
  static constexpr const char* kProgram = kKordPeer;

 protected:
  // The PACKET lines of the log, in order.
  static std::vector<std::string> Packets() {
    std::vector<std::string> lines;
    const std::string log = Log();
    // A piece the peer could not decode is logged as "BROKEN" and is not collected here, so it
    // shows up as a packet too few. That is why the tests assert the count before they index the
    // result.
    for (std::size_t at = log.find("PACKET "); at != std::string::npos; at = log.find("PACKET ", at + 1)) {
      lines.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return lines;
  }
  // An object in KORD mode for one POST to `path` with `parameters`.
  Com Begin(const std::string& path, const Parameters& parameters, ZYLSysResult expected = S_OK) {
    // The order matters: SetConnectionParameters comes after BeginRequest, because BeginRequest
    // takes an object that was in KORD mode back to plain mode and its settings to their defaults.
    Com com(new ZYLSysHTTPCommunication(0));
    com->SetUrl(Url(path));
    com->SetMethod("POST");
    // EXPECT and not ASSERT, since an ASSERT may only be used in a function that returns void.
    EXPECT_EQ(com->BeginRequest(), S_OK);
    // `expected` lets a caller ask for a refusal, as the zero packet size case does; the object is
    // returned in either case so that its failed state can be examined.
    EXPECT_EQ(com->SetConnectionParameters(&parameters.table), expected);
    return com;
  }
  // Sends `payload` and answers the answer's payload read with reads of at
  // most `capacity` bytes; *result the last result.
  static std::string Exchange(ZYLSysHTTPCommunication& com, const std::string& payload, ZYLSysResult* result,
                              std::size_t capacity = 4096) {
    // Write and EndRequest are expected to succeed even on routes whose answer is bad: a missing
    // KORD header, a 302 or a broken packet shows in the result of Read. Tests that expect Write
    // itself to fail therefore call it directly.
    EXPECT_EQ(com.Write(payload.data(), payload.size()), S_OK);
    EXPECT_GE(com.EndRequest(), 0);
    return ReadKord(com, result, capacity);
  }
  // Collects the payload until a result other than S_OK: 1 is the regular end, a negative value a
  // failure. Bytes delivered before a failure stay in the returned text, which is how the "before"
  // of the error route is seen.
  static std::string ReadKord(ZYLSysHTTPCommunication& com, ZYLSysResult* result, std::size_t capacity = 4096) {
    std::string answer;
    // The bound keeps a Read that never ends from hanging the test. The longest answer here,
    // 110050 bytes read 7 at a time, takes about 15,700 rounds. If the bound were reached, *result
    // would still be S_OK and the caller's check of it would fail.
    for (int i = 0; i < 100000; ++i) {
      char* piece = nullptr;
      // Set again in each round, because Read uses it both ways: the most bytes wanted on entry,
      // the bytes delivered on return.
      std::size_t length = capacity;
      *result = com.Read(&piece, &length);
      EXPECT_LE(length, capacity);
      // Appended before the result is looked at, so bytes that came along with the last result
      // would count too.
      if (piece != nullptr) answer.append(piece, length);
      // Read hands over a malloc'd piece, hence free and not delete; free accepts the null of an
      // empty piece.
      std::free(piece);
      if (*result != S_OK) break;
    }
    return answer;
  }

};

// Checks one small request down to its bytes, first with the default byte order and then with
// big-endian fields. The expected sizes follow from the layout: H is seven 4-byte fields, the
// name, and two more 4-byte fields, so 28 + 1 + 8 = 37 for the name "P"; the packet is 8 + 37 + 10
// = 55 bytes.
TEST_F(KordPeerTest, OnePacketRequestItsUrlHeadersAndLayout) {
  ASSERT_GT(port_, 0);
  // Put in place before the request and removed after the first exchange, so that the second
  // exchange can show that no header goes out without the argument.
  ZYLSysTSAddArg("SecurityToken", "tok-3141");
  {
    Com com = Begin("/plain", Parameters{{"KordProcessorClass", "P"}});
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, "0123456789", &last), "pong");
    EXPECT_EQ(last, 1);
  }
  ZYLSysTSRemoveArg("SecurityToken");
  const std::string log = Log();
  // "KordProcessorClass" becomes ProcName in the URL, and the "KordChunked" entry point is
  // appended to the path given to SetUrl.
  EXPECT_NE(log.find("REQ POST /plain/KordChunked?cmd=Kord%20Request&ProcName=P HTTP/1.1\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("H Accept-Encoding: KORD\n"), std::string::npos) << log;
  EXPECT_NE(log.find("H SecurityToken: tok-3141\n"), std::string::npos) << log;
  // The whole packet of 55 bytes, its header included, is the HTTP body; the payload alone would
  // be 10.
  EXPECT_NE(log.find("H Content-Length: 55\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CHUNKS \n"), std::string::npos) << log;  // one piece, not chunked
  // 0-3 H = 37, 4-7 P = 10 (big-endian), 8-11 kind 1, 12-15 sequence 1; the
  // ten bytes do not get shorter under zlib: sent as they are.
  EXPECT_NE(log.find("PACKET seq=1 H=37 P=10 kind=1 comp=0 ulen=10 blen=4 block=15000 n=1 name=P "
                     "flags=0x3100000 trigger=0 size=55 raw=000000250000000a0100000001000000 plen=10"),
            std::string::npos)
      << log;

  // Big-endian fields and "SBE=True"; no token argument, no token header.
  ForgetLog();
  {
    // Must stand before Begin and last through the exchange: the URL's "SBE=True" tells the peer
    // how to decode the fields, so URL and packet have to agree on the byte order.
    ScopedVariable bigEndian("QALComKordForceBE", "1");
    Com com = Begin("/plain", Parameters{{"KordProcessorClass", "P"}, {"LogonUserName", "anna"},
                                         {"KORDHTTPParameters", "&x=1"}});
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, "0123456789", &last), "pong");
  }
  const std::string be = Log();
  // Fixes the order of the URL's parts: the logon user stands before the processor, the extra
  // parameter text is inserted as it was given, and the byte order mark comes last.
  EXPECT_NE(be.find("REQ POST /plain/KordChunked?cmd=Kord%20Request&LogonUser=anna&ProcName=P&x=1&SBE=True HTTP/1.1"),
            std::string::npos)
      << be;
  EXPECT_EQ(be.find("SecurityToken"), std::string::npos) << be;
  // The first eight bytes, H and P, are the same as in the little-endian run, because they are
  // big-endian in both modes. The fields after them change: kind 1 was 01000000 and is 00000001
  // here.
  EXPECT_NE(be.find("raw=000000250000000a0000000100000001"), std::string::npos) << be;
  EXPECT_NE(be.find("seq=1 H=37 P=10 kind=1 comp=0 ulen=10 blen=4 block=15000 n=1 name=P flags=0x3100000"),
            std::string::npos)
      << be;
}

// "MaxPacketSize" counts the packet's header. With 8 + 37 = 45 bytes of header, 1000 leaves 955
// for payload: 2500 bytes make 955 + 955 + 590, and the last chunk is 590 + 45 = 635.
TEST_F(KordPeerTest, ThreePacketsGoOutAsThreeChunksTheLastMarked) {
  ASSERT_GT(port_, 0);
  // Has to resist zlib: the default trigger of 0 tries to compress each payload, and shrunk
  // payloads would change the chunk sizes expected below.
  const std::string payload = Incompressible(2500);
  {
    Com com = Begin("/plain", Parameters{{"KordProcessorClass", "P"}, {"MaxPacketSize", "1000"}});
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, payload, &last), "pong");
    EXPECT_EQ(last, 1);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("H Transfer-Encoding: chunked\n"), std::string::npos) << log;
  // The final 0 is the chunk that ends an HTTP chunked body, not a fourth packet.
  EXPECT_NE(log.find("CHUNKS 1000,1000,635,0\n"), std::string::npos) << log;
  const std::vector<std::string> packets = Packets();
  ASSERT_EQ(packets.size(), 3u) << log;
  // The sequence numbers count from 1, and the flags differ in one bit: 0x1000000 is added on the
  // last packet, 0x2100000 becoming 0x3100000.
  const char* expected[] = {"seq=1 H=37 P=955 kind=1 comp=0 ulen=955 blen=4 block=15000 n=1 name=P flags=0x2100000",
                            "seq=2 H=37 P=955 kind=1 comp=0 ulen=955 blen=4 block=15000 n=1 name=P flags=0x2100000",
                            "seq=3 H=37 P=590 kind=1 comp=0 ulen=590 blen=4 block=15000 n=1 name=P flags=0x3100000"};
  for (int i = 0; i < 3; ++i) EXPECT_NE(packets[i].find(expected[i]), std::string::npos) << packets[i];
}

// Goes through the parameters one block at a time. Several blocks begin a request and send
// nothing, and the packet counts rely on that: an unexpected packet from one of them would shift
// the indexes used further down.
TEST_F(KordPeerTest, ParameterCases) {
  ASSERT_GT(port_, 0);
  // A zero packet size fails and leaves the object failed.
  {
    Com com = Begin("/plain", Parameters{{"MaxPacketSize", "0"}}, E_FAIL);
    EXPECT_TRUE(com->Failed());
    // The refusal lasts: Write answers E_FAIL although nothing has been sent yet.
    EXPECT_EQ(com->Write("x", 1), E_FAIL);
  }
  {
    // Set without ScopedVariable, as no reload is needed: the variable is read while Begin runs.
    // Clearing it right afterwards keeps it from later objects and shows that the size was taken
    // over by then. It wins over the table's 0, so the object does not fail.
    platform::SetEnvironmentVariable("QALKORDPACKETSIZE", "65536");
    Com com = Begin("/plain", Parameters{{"MaxPacketSize", "0"}});
    platform::SetEnvironmentVariable("QALKORDPACKETSIZE", "");
    EXPECT_EQ(com->MaxPacketSize(), 65536u);
    EXPECT_FALSE(com->Failed());
  }
  // The connection texts: split from "StandAloneServerUrl", else the keys.
  {
    // The URL is cut at "://", at the next slash and at the query: the root is the path without
    // its "/KordChunked" end, and the session id stops at the "&". "ZOVEServer" is given too, to
    // show that the URL takes precedence.
    Com com = Begin("/plain", Parameters{{"StandAloneServerUrl",
                                          "https://kord.example:8443/root/app/KordChunked?SessionID=s-42&x=1"},
                                         {"ZOVEServer", "ignored"}});
    const ZYLSysHTTPCommunication::KordConnection connection = com->Connection();
    EXPECT_EQ(connection.protocol, "https");
    EXPECT_EQ(connection.server, "kord.example:8443");
    EXPECT_EQ(connection.rootUri, "/root/app");
    EXPECT_EQ(connection.sessionId, "s-42");
    // With no "StandAloneServerUrl" the separate keys count; the protocol is then "http", and the
    // slash at the end of the prefix is dropped.
    com = Begin("/plain", Parameters{{"ZOVEServer", "srv"}, {"SessionID", "s-7"}, {"URIPrefix", "/pre/"}});
    EXPECT_EQ(com->Connection().protocol, "http");
    EXPECT_EQ(com->Connection().server, "srv");
    EXPECT_EQ(com->Connection().sessionId, "s-7");
    EXPECT_EQ(com->Connection().rootUri, "/pre");
  }
  // The trigger counts only when authorised.
  EXPECT_EQ(Begin("/plain", Parameters{{"CompressionTrigger", "100"}})->CompressionTrigger(), 0u);
  // Two lengths around the trigger of 100. Both texts would shrink well under zlib, so the trigger
  // alone decides: 100 bytes go out as they are and 101 are compressed, which makes the limit
  // exclusive.
  const std::string text100(100, 'z');
  const std::string text101(101, 'z');
  for (const std::string* payload : {&text100, &text101}) {
    Com com = Begin("/plain", Parameters{{"KordProcessorClass", "P"}, {"CompressionTrigger", "100"},
                                         {"AuthorizedCompressionTrigger", "YES"}});
    EXPECT_EQ(com->CompressionTrigger(), 100u);
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, *payload, &last), "pong");
  }
  {
    // Trigger 0: every payload is tried; one that does not shrink goes as it is.
    Com com = Begin("/plain", Parameters{{"KordProcessorClass", "P"}});
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, Incompressible(3000), &last), "pong");
  }
  std::vector<std::string> packets = Packets();
  // Two packets from the trigger loop and one from the 3000 bytes; the blocks before them sent
  // nothing.
  ASSERT_EQ(packets.size(), 3u) << Log();
  EXPECT_NE(packets[0].find("P=100 kind=1 comp=0 ulen=100"), std::string::npos) << packets[0];
  EXPECT_NE(packets[0].find("trigger=100"), std::string::npos) << packets[0];
  // `ulen` is the length before compression. The packet's P is left out of the expectation because
  // it depends on zlib's output.
  EXPECT_NE(packets[1].find("kind=1 comp=1 ulen=101"), std::string::npos) << packets[1];
  EXPECT_NE(packets[1].find("plen=101"), std::string::npos) << packets[1];  // the peer inflated it whole
  EXPECT_NE(packets[2].find("P=3000 kind=1 comp=0 ulen=3000"), std::string::npos) << packets[2];

  // No ping in any packet; buffered mode from the key and from the variable.
  ForgetLog();
  {
    // Clears the 0x2000000 bit that the other requests' flags carry: 0x2100000 becomes 0x100000,
    // and on the last packet 0x3100000 becomes 0x1100000.
    ScopedVariable noPing("ZYLSysHTTPCommunicationNoPing", "1");
    Com com = Begin("/plain", Parameters{{"KordProcessorClass", "P"}, {"MaxPacketSize", "1000"}});
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, Incompressible(2500), &last), "pong");
  }
  {
    // The flags of this single packet add up to 0x100000 + 0x1000000 (last) + 0x4000000 (buffered)
    // = 0x5100000; "IsPingOn" set to NO leaves out 0x2000000.
    Com com = Begin("/plain", Parameters{{"KordProcessorClass", "P"}, {"KordBufferedMode", ""}, {"IsPingOn", "NO"}});
    EXPECT_EQ(com->BufferedFlag(), 0x4000000u);
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, "b", &last), "pong");
  }
  {
    ScopedVariable buffered("ZYLPLMKordBufferedMode", "1");
    Com com = Begin("/plain", Parameters{{"KordProcessorClass", "P"}});
    EXPECT_EQ(com->BufferedFlag(), 0x4000000u);
  }
  // Runs after the scope above has ended, so a 0 also shows that the switch is gone once its
  // variable is emptied and reloaded.
  EXPECT_EQ(Begin("/plain", Parameters{{"KordProcessorClass", "P"}})->BufferedFlag(), 0u);
  packets = Packets();
  // Three packets from the 2500 bytes and one from the buffered request; the two objects that just
  // had their BufferedFlag checked sent none.
  ASSERT_EQ(packets.size(), 4u) << Log();
  for (int i = 0; i < 2; ++i) EXPECT_NE(packets[i].find("flags=0x100000 "), std::string::npos) << packets[i];
  EXPECT_NE(packets[2].find("flags=0x1100000 "), std::string::npos) << packets[2];
  EXPECT_NE(packets[3].find("flags=0x5100000 "), std::string::npos) << packets[3];
}

// A logon payload may not be spread over packets. 2500 bytes cannot fit a packet of 1000, so Write
// fails at once, while five bytes go through with the same settings.
TEST_F(KordPeerTest, ALogonRequestIsOnePacket) {
  ASSERT_GT(port_, 0);
  {
    Com com = Begin("/plain", Parameters{{"IsLogon", "YES"}, {"MaxPacketSize", "1000"}});
    EXPECT_EQ(com->Write(Incompressible(2500).data(), 2500), E_FAIL);
    EXPECT_TRUE(com->Failed());
  }
  {
    Com com = Begin("/plain", Parameters{{"IsLogon", "YES"}, {"MaxPacketSize", "1000"}});
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, "logon", &last), "pong");
  }
  const std::string log = Log();
  EXPECT_EQ(Packets().size(), 1u) << log;  // nothing of the large one was sent
  // No "KordProcessorClass" was given; this is the processor name the logon request goes out
  // under.
  EXPECT_NE(log.find("ProcName=RUZKordComStreamProcessor"), std::string::npos) << log;
}

// The answer has five packets: 10000 bytes, an empty one, 20, 30, and a compressed one of 100000.
// The empty packet must neither end the reading nor add anything, and the last must come out
// inflated.
TEST_F(KordPeerTest, AnswersAreReassembledInOrder) {
  ASSERT_GT(port_, 0);
  std::string expected;
  // Must stay the same formula as in the peer's "split" route, as must the i % 251 below; both
  // sides build the bytes on their own.
  for (int i = 0; i < 10000; ++i) expected += static_cast<char>(i * 7 & 0xFF);
  expected += std::string(20, 'B') + std::string(30, 'C');
  for (int i = 0; i < 100000; ++i) expected += static_cast<char>(i % 251);
  // Capacities smaller than the packets, in between, and larger than the whole answer of 110050
  // bytes: the bytes joined together must not depend on where the reads cut.
  for (const std::size_t capacity : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(capacity);
    Com com = Begin("/split", Parameters{{"KordProcessorClass", "P"}});
    ZYLSysResult last = 0;
    const std::string answer = Exchange(*com, "q", &last, capacity);
    EXPECT_EQ(last, 1);
    // Compared inside EXPECT_TRUE so that a mismatch prints the length and not 110 KB of binary
    // data.
    EXPECT_TRUE(answer == expected) << answer.size() << " bytes";
    // Reaching the end marks the object failed as well. The end is reported as 1 a single time;
    // another Read gives E_FAIL, so a caller has to stop at the 1.
    EXPECT_TRUE(com->Failed());  // at the end
    char* piece = nullptr;
    std::size_t length = 16;
    EXPECT_EQ(com->Read(&piece, &length), E_FAIL);
  }
}

// Four answers that must not pass as data: an error packet after good data, a packet of kind 0,
// and an answer without the KORD header, with a new request in between to show what BeginRequest
// clears.
TEST_F(KordPeerTest, ServerErrorsAndRefusedPackets) {
  ASSERT_GT(port_, 0);
  {
    Com com = Begin("/error", Parameters{{"KordProcessorClass", "P"}});
    ZYLSysResult last = 0;
    // The payload that arrived before the error packet is still delivered; the failure comes with
    // the read after it.
    EXPECT_EQ(Exchange(*com, "q", &last), "before");
    EXPECT_EQ(last, E_FAIL);
    EXPECT_EQ(com->ErrorCategory(), "X1");
    EXPECT_EQ(com->ErrorCode(), "E7");
    // The packet's parameters "a" and "b" joined with " - "; the category and the code are the two
    // texts in front of them.
    EXPECT_EQ(com->ErrorMessage(), "a - b");
    char* piece = nullptr;
    std::size_t length = 16;
    EXPECT_EQ(com->Read(&piece, &length), E_FAIL);  // failed until the next BeginRequest
    // The next request starts clean, plain, with the plain packet size.
    EXPECT_EQ(com->BeginRequest(), S_OK);
    EXPECT_FALSE(com->KordMode());
    EXPECT_EQ(com->ErrorCode(), "");
    EXPECT_EQ(com->ErrorMessage(), "");
    EXPECT_EQ(com->MaxPacketSize(), kZYLSysHttpComPacketSize);
  }
  {
    Com com = Begin("/kind0", Parameters{{"KordProcessorClass", "P"}});
    ZYLSysResult last = 0;
    // The peer did send the payload "zero"; none of it may reach the caller.
    EXPECT_EQ(Exchange(*com, "q", &last), "");
    EXPECT_EQ(last, E_FAIL);
  }
  {
    // 200 without the KORD header: not the platform's server; every cookie
    // is forgotten.
    QALSysSetCookie(Url("/").c_str(), "kept=1; Path=/", 0);
    // Makes sure a cookie is there first, as otherwise the count of 0 after the exchange would
    // show nothing.
    ASSERT_GT(QALSysCookieMaster::Count(), 0u);
    Com com = Begin("/noxkord", Parameters{{"KordProcessorClass", "P"}});
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, "q", &last), "");
    EXPECT_EQ(last, E_FAIL);
    EXPECT_EQ(com->ErrorCode(), "ERR_KordHTTPServerTimeout_141038");
    EXPECT_EQ(QALSysCookieMaster::Count(), 0u);
    // The cookie store is shared by the process, so it is reset for the tests that run after this
    // one.
    QALSysCookieMaster::ResetForTest();
  }
}

// Ping needs only the URL: no BeginRequest is called on this object. The peer answers by path
// segment, and it looks for the ping's processor name before it looks at the 302 routes, so one
// URL can redirect a request and still answer a ping.
TEST_F(KordPeerTest, PingCountsAndTheRedirectRow) {
  ASSERT_GT(port_, 0);
  Com com(new ZYLSysHTTPCommunication(0));
  // Starts at a value Ping would not report, so a percentage that was not written is noticed.
  int failed = -1;
  std::int64_t roundTrip = 0;
  com->SetUrl(Url("/live"));
  EXPECT_EQ(com->Ping(1, &failed, &roundTrip), S_OK);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(roundTrip, 0);  // microseconds of the one exchange
  // The peer counts pings per path segment for as long as it runs and fails the second one of
  // "ping3". Further pings to this path within the same peer would no longer meet that failure.
  com->SetUrl(Url("/ping3"));
  EXPECT_EQ(com->Ping(3, &failed, &roundTrip), S_OK);  // the last one succeeded
  // One failure in three, cut to whole percent: 100 / 3 = 33.
  EXPECT_EQ(failed, 33);
  EXPECT_GE(roundTrip, 0);  // whole milliseconds, averaged over two
  EXPECT_LT(roundTrip, 60000);
  com->SetUrl(Url("/dead302"));
  // The peer answers each ping here with status 500, so no exchange succeeds and the time is -1 in
  // place of an average.
  EXPECT_EQ(com->Ping(2, &failed, &roundTrip), E_FAIL);
  EXPECT_EQ(failed, 100);
  EXPECT_EQ(roundTrip, -1);
  const std::string log = Log();
  EXPECT_NE(log.find("REQ POST /live/KordChunked?cmd=Kord%20Request&ProcName=RUZKordComServicesProcessor HTTP/1.1"),
            std::string::npos)
      << log;
  // The ping's packet: processor name of 27 bytes, value 2, trigger 8000000.
  EXPECT_NE(log.find("H=63 P=4 kind=1 comp=0 ulen=4 blen=4 block=15000 n=27 name=RUZKordComServicesProcessor "
                     "flags=0x3100000 trigger=8000000"),
            std::string::npos)
      << log;
  // 0x3f = 63 is the header length: 36 bytes of fields and 27 of the name. The 4 after it is the
  // payload length.
  EXPECT_NE(log.find("raw=0000003f000000040100000001000000"), std::string::npos) << log;

  // A 302: the ping decides between session and server time-out.
  for (const bool alive : {true, false}) {
    Com request = Begin(alive ? "/live302" : "/dead302", Parameters{{"KordProcessorClass", "P"}});
    // (The redirection is not followed: its status reaches the check.)
    const std::uint32_t flags = kZYLSysHttpComKeepConnection | kQALHttpFlagNoRedirect;
    // Must be set before the request goes out. If the client followed the redirection, the status
    // check would see the target's answer and not the 302.
    request->SetOptions(kZYLSysHttpComOptionRequestFlags, &flags, sizeof flags);
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*request, "q", &last), "");
    EXPECT_EQ(last, E_FAIL);
    // Same status, different verdict: on "live302" the ping is answered, so the server lives and
    // the session has ended; on "dead302" the ping fails and the server counts as timed out.
    EXPECT_EQ(request->ErrorCode(),
              alive ? "ERR_KordHTTPServerSessionTimeout_141048" : "ERR_KordHTTPServerTimeout_141038");
  }
}

// Runs two requests on one object, one with a processor name and one without, and checks the dump
// files' names and contents, and that the token is not among them although it was set as an
// argument.
TEST_F(KordPeerTest, DumpsOfAKordExchange) {
  ASSERT_GT(port_, 0);
  ScratchFolder scratch;
  // Dump state is kept per process, so it is dropped before the variable is set; a folder chosen
  // earlier would otherwise stay in use.
  ZYLSysExchangeDump::ResetProcessState();
  platform::SetEnvironmentVariable("QALComKordTraceFilePath", scratch.Path() + "/dumps");
  ZYLSysTSAddArg("SecurityToken", "tok-secret-2718");
  {
    Com com = Begin("/plain", Parameters{{"KordProcessorClass", "P"}});
    // Cleared once Begin has run. The second request is still dumped, so its dumps do not need the
    // variable any more.
    platform::SetEnvironmentVariable("QALComKordTraceFilePath", "");
    ASSERT_NE(com->Dump(), nullptr);
    ZYLSysResult last = 0;
    EXPECT_EQ(Exchange(*com, "payload-1", &last), "pong");
    // Without a processor name: the plain URL and "ZQRL".
    EXPECT_EQ(com->BeginRequest(), S_OK);
    // Turns KORD mode on without a parameter table. There is no processor name then, so the URL
    // stays as it was set, without the "KordChunked" entry point.
    com->SetKORDMode(true);
    EXPECT_EQ(com->KordUrl(), Url("/plain"));
    EXPECT_EQ(Exchange(*com, "payload-2", &last), "pong");
  }
  ZYLSysTSRemoveArg("SecurityToken");
  const std::string folder = ZYLSysExchangeDump::ProcessFolder();
  // An ASSERT, because the folder goes into shell commands below: with an empty name, the cat
  // would run over the files of the root directory.
  ASSERT_FALSE(folder.empty());
  const std::string listing = http_testing::Run("ls '" + folder + "'");
  for (const char* suffix : {"__P.txt", "__PAnswer.txt", "__P_AnswerHeader.txt", "__ZQRL.txt", "__ZQRLAnswer.txt"}) {
    EXPECT_NE(listing.find(suffix), std::string::npos) << suffix << "\n" << listing;
  }
  const std::string all = http_testing::Run("cat '" + folder + "'/*");
  // The two positive finds come first: they show that the dumps have content, without which the
  // missing token would mean nothing.
  EXPECT_NE(all.find("payload-1"), std::string::npos);
  EXPECT_NE(all.find("pong"), std::string::npos);
  EXPECT_EQ(all.find("tok-secret"), std::string::npos);
  EXPECT_NE(Log().find("REQ POST /plain HTTP/1.1"), std::string::npos) << Log();
  // Done while the scratch folder still exists, so that later tests do not go on dumping into it.
  ZYLSysExchangeDump::ResetProcessState();
}

// Hostile answers: each fails the read with E_FAIL, the object stays failed
// until the next BeginRequest, and nothing large is allocated for them. Runs
// in a child with a small allocator quarantine so that the resident size
// shows what is held.
TEST_F(KordPeerTest, DISABLED_HostileAnswersInBoundedMemory) {
  ASSERT_GT(port_, 0);
  // Taken once the fixture is up, so the growth measured is that of the cases alone.
  const std::size_t before = platform::testing::ResidentBytes();
  std::size_t peak = before;
  // `last` is the result that ends the reading. Cases at a limit pass with 1 and their neighbours
  // one byte past it fail: "h-limit" has H = 24 + 65512 = 65536, "h-past" 65537. "l-limit" is a
  // well-formed error packet, so it fails as a server error and not as a broken one.
  struct Case {
    const char* name;
    ZYLSysResult last;
  } cases[] = {
      {"h-limit", 1},          {"h-past", E_FAIL},        {"p-limit", 1},           {"p-past", E_FAIL},
      {"l-limit", E_FAIL},     {"l-past", E_FAIL},        {"l-not-repeated", E_FAIL}, {"text-past-l", E_FAIL},
      {"zero-byte", E_FAIL},   {"params-past-l", E_FAIL}, {"huge-h", E_FAIL},       {"announced-past", E_FAIL},
      {"cut", E_FAIL},
      // (An inflation that overflows the announced size answers zlib's
      // "buffer too small".)
      {"inflates-past", kBufferTooSmall}, {"bomb", kBufferTooSmall},
  };
  // Both sizes are 65536 to match `limit` in the peer's hostile(); changing one side alone moves
  // the cases off the border.
  const Parameters limits{{"KordProcessorClass", "P"}, {"MaxPacketSize", "65536"}, {"MaxServerPacketSize", "65536"}};
  const Parameters defaults{{"KordProcessorClass", "P"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bomb announces 5 MiB. Under `limits` that would be refused for its announced length, as
    // "announced-past" is, and the inflation it is meant to test would not be reached; the
    // defaults let it through to zlib.
    const bool bomb = std::string(c.name) == "bomb";
    Com com = Begin(std::string("/hostile/") + c.name, bomb ? defaults : limits);
    ZYLSysResult last = 0;
    EXPECT_EQ(com->Write("q", 1), S_OK);
    EXPECT_GE(com->EndRequest(), 0);
    const std::string answer = ReadKord(*com, &last);
    EXPECT_EQ(last, c.last);
    // Measured while `com` is alive, so the buffers it still holds are counted.
    peak = std::max(peak, platform::testing::ResidentBytes());
    if (c.last < 0) {
      EXPECT_TRUE(com->Failed());
      char* piece = nullptr;
      std::size_t length = 16;
      EXPECT_EQ(com->Read(&piece, &length), E_FAIL);
      // Broken error blocks leave the texts as they were.
      EXPECT_EQ(com->ErrorCategory(), std::string(c.name) == "l-limit" ? "X1" : "");
    }
  }
  // Recorded before the check, so the number is in the test report whether or not the bound holds.
  RecordProperty("grown_bytes", std::to_string(peak - before));
  // `peak` starts at `before` and can only rise, so the unsigned difference cannot wrap. 32 MiB
  // leaves room for the 5 MiB the bomb announces but not for the 1 GiB it would inflate to.
  EXPECT_LT(peak - before, 32u << 20) << "grew by " << (peak - before);
}

// Runs the disabled test in a process of its own, since allocator options are read at start-up.
// The suite has another name than the fixture because GoogleTest does not allow TEST and TEST_F in
// one suite.
TEST(KordPeer, HostileAnswersInBoundedMemory) {
  // Starts this same binary again through /proc/self/exe. The small quarantine lets freed memory
  // be reused soon, so it does not count as growth. The filter has to name the test exactly: by
  // default GoogleTest exits with 0 when no test matches, so a rename on one side alone would pass
  // without running anything.
  platform::ProcessHandle child = platform::testing::StartProgram(
      {"/usr/bin/env", "ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=0",
       std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=KordPeerTest.DISABLED_HostileAnswersInBoundedMemory"});
  EXPECT_EQ(platform::testing::ExitCodeOf(child), 0u);
}

}  // namespace
