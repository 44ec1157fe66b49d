/*
 * Plays the server side of the KORD protocol against the header builder and the receive stream.
 * Put and ServerPacket assemble wire bytes by hand, ErrorPacket wraps an error block in such a
 * packet, and one test takes its bytes from a Python script, so the decoder also meets packets
 * made without the C++ helpers. Drain is the client loop the decoding tests share: ask whether a
 * packet is complete, append more bytes if not, otherwise decode it. A new Stream is made for each
 * run, so no buffered bytes pass from one case to the next.
 */
#include "Sysweld/KX0HTTP.m/zyl_sys_kord_packet.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"

namespace {

using http_testing::ScratchFolder;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLimit = 5242880;  // the larger of 5 MiB and 1 MiB

// Appends the word's four bytes in the order asked for. The default is little-endian, matching the
// streams here, which are built with bigEndian false; the fields that are big-endian on the wire
// must pass true.
void Put(Bytes* out, std::uint32_t value, bool bigEndian = false) {
  std::uint8_t word[4];
  zyl_kord::WriteWord(word, value, bigEndian);
  out->insert(out->end(), word, word + 4);
}

// A server packet: H, P, kind, sequence, compressed bit, uncompressed length,
// then `rest` of the header (offset 24 on) and the payload.
Bytes ServerPacket(std::uint32_t kind, std::uint32_t sequence, bool compressed, std::uint32_t uncompressed,
                   const Bytes& rest, const std::string& payload) {
  // No total is checked here, so `rest` can carry a deliberately broken error block. With an empty
  // `rest` and the payload "x" the result is 24 + 1 = 25 bytes.
  Bytes out;
  // H counts from offset 8, so the 16 stands for the four words at offsets 8 to 23. The two length
  // words themselves are not part of it.
  Put(&out, static_cast<std::uint32_t>(16 + rest.size()), true);
  Put(&out, static_cast<std::uint32_t>(payload.size()), true);
  Put(&out, kind);
  Put(&out, sequence);
  Put(&out, compressed ? 1 : 0);
  Put(&out, uncompressed);
  out.insert(out.end(), rest.begin(), rest.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Feeds `stream` in reads of `step` bytes and collects every delivered payload;
// answers the first failure (or 0).
ZYLSysResult Drain(const Bytes& wire, std::size_t step, std::string* delivered,
                   zyl_kord::Packet* last = nullptr) {
  // The stream must be little-endian because ServerPacket and the Python script write kind,
  // sequence and the fields after them that way.
  zyl_kord::Stream stream(kLimit, false);
  std::size_t at = 0;
  for (;;) {
    bool complete = false;
    // The check comes before any read, so packets that arrived together are decoded one after
    // another before more bytes are appended. With a step of the whole wire, one Append serves
    // every packet.
    ZYLSysResult result = stream.IsPacketInBuffer(&complete);
    if (result != 0) return result;
    if (!complete) {
      // Running out of wire ends the loop with 0, also when part of a packet is still buffered. A
      // test that needs proof of delivery must therefore compare `delivered` as well.
      if (at == wire.size()) return 0;
      // The last read is cut to what is left: 10 bytes in steps of 4 arrive as 4, 4 and 2. A step
      // of 0 would never advance, so callers pass at least 1.
      const std::size_t take = std::min(step, wire.size() - at);
      EXPECT_EQ(stream.Append(wire.data() + at, take), 0);
      at += take;
      continue;
    }
    zyl_kord::Packet packet;
    result = stream.StoreNextPacketFromBuffer(&packet);
    // Copied before the result is tested, since the packet callers want to inspect is usually the
    // one that failed.
    if (last != nullptr) *last = packet;
    if (result != 0) return result;
    if (!packet.skipped) delivered->append(packet.payload.begin(), packet.payload.end());
  }
}

TEST(ZYLKordPacket, HeaderLayoutInBothByteOrders) {
  for (const bool bigEndian : {false, true}) {
    // HeaderLength(1) is 45, so the buffer has 55 bytes. The 0xEE fill makes a byte that was not
    // written, or a write into the payload, visible.
    Bytes packet(zyl_kord::HeaderLength(1) + 10, 0xEE);
    zyl_kord::BuildHeader(packet.data(), "P", 1, 1048576, 0, bigEndian);
    // The flags word joins the server packet size in the low 24 bits with the last-packet bit:
    // 0x100000 | 0x1000000 = 0x1100000, the value read back at offset 36 + 1 = 37.
    zyl_kord::FinishHeader(packet.data(), 1, 10, 1, false, 10, 1048576 | zyl_kord::kLastPacket, bigEndian);
    const Bytes head(packet.begin(), packet.begin() + 16);
    const Bytes sequence = bigEndian ? Bytes{0, 0, 0, 1} : Bytes{1, 0, 0, 0};
    // H is 36 + 1 = 37 = 0x25. It and P are compared as raw bytes with the same expectation in
    // both rounds, because they stay big-endian whatever order is chosen; the sequence below
    // changes with it.
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), (Bytes{0, 0, 0, 0x25}));
    EXPECT_EQ(Bytes(head.begin() + 4, head.begin() + 8), (Bytes{0, 0, 0, 0x0A}));
    EXPECT_EQ(Bytes(head.begin() + 12, head.begin() + 16), sequence);
    EXPECT_EQ(zyl_kord::ReadWord(packet.data() + 8, bigEndian), 1u);
    EXPECT_EQ(zyl_kord::ReadWord(packet.data() + 24, bigEndian), 4u);
    EXPECT_EQ(zyl_kord::ReadWord(packet.data() + 28, bigEndian), 15000u);
    EXPECT_EQ(zyl_kord::ReadWord(packet.data() + 32, bigEndian), 1u);
    EXPECT_EQ(packet[36], 'P');
    EXPECT_EQ(zyl_kord::ReadWord(packet.data() + 37, bigEndian), 0x1100000u);
    EXPECT_EQ(zyl_kord::ReadWord(packet.data() + 41, bigEndian), 0u);
    EXPECT_EQ(packet[45], 0xEE);  // the payload is untouched
  }
}

// The server side played by Python (struct, zlib): a plain packet, an empty
// one, a compressed one and an error packet with category X1, code E7 and
// the parameters "a" and "b"; delivered whatever the read sizes.
TEST(ZYLKordPacket, PythonServerStreamReassembledAtEveryReadSize) {
  ScratchFolder scratch;
  const std::string wirePath = scratch.Path() + "/wire";
  // The doubled backslashes reach Python as \0, the NULs that end the two texts. The error texts
  // take 16 bytes, so the block is 20 + 16 = 36 and H is 16 + 4 + 36 = 56, which puts L exactly at
  // its upper bound H - 20.
  http_testing::Run(
      "python3 - '" + wirePath + "' <<'EOF'\n"
      "import struct, sys, zlib\n"
      "def packet(seq, payload, compress=False, rest=b''):\n"
      "    body = zlib.compress(payload) if compress else payload\n"
      "    head = struct.pack('<iiII', 1, seq, 1 if compress else 0, len(payload)) + rest\n"
      "    return struct.pack('>II', len(head), len(body)) + head + body\n"
      "big = bytes((i * 7) % 251 for i in range(100000))\n"
      "texts = b'X1\\0E7\\0' + struct.pack('>I', 1) + b'a' + struct.pack('>I', 1) + b'b'\n"
      "block = struct.pack('>IHHBBBB4BI', 20 + len(texts), 20, 0, 2, 2, 0, 0, 2, 0, 0, 0, 0) + texts\n"
      "error = struct.pack('<i', len(block)) + block\n"
      "wire = packet(1, b'hello') + packet(2, b'') + packet(3, big, True) + packet(-1, b'', rest=error)\n"
      "open(sys.argv[1], 'wb').write(wire)\n"
      "EOF\n");
  std::ifstream in(wirePath, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  const Bytes wire(text.begin(), text.end());
  // Stops the test here when the script left no usable file; an empty wire would make Drain answer
  // 0 and hide the cause.
  ASSERT_GT(wire.size(), 100u);
  std::string big;
  // Same formula as in the script, so the inflated payload can be compared byte for byte.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>((i * 7) % 251);
  // A step of 1 splits every length word and payload, 4096 cuts at arbitrary places, and the full
  // size puts all four packets in the buffer at once.
  for (const std::size_t step : {std::size_t{1}, std::size_t{4096}, wire.size()}) {
    std::string delivered;
    zyl_kord::Packet last;
    // E_FAIL is the expected end, because the error packet comes last. The data before it must
    // already be delivered, and the empty second packet adds nothing.
    EXPECT_EQ(Drain(wire, step, &delivered, &last), E_FAIL) << step;
    EXPECT_EQ(delivered, "hello" + big) << step;
    EXPECT_TRUE(last.isError);
    ASSERT_TRUE(last.errorDecoded);
    EXPECT_EQ(last.error.category, "X1");
    EXPECT_EQ(last.error.code, "E7");
    EXPECT_EQ(last.error.message, "a - b");
  }
}

// An error block as the server sends it, with knobs to break each rule.
struct BlockShape {
  std::uint32_t repeatedLengthDelta = 0;
  std::uint16_t textOffset = 20;
  std::uint8_t zeroByte = 0;
  std::uint32_t parameterLength = 1;
  int blockLengthDelta = 0;
};

// Builds an error packet around one parameter "a". Unbroken, the texts take 6 + 4 + 1 = 11 bytes,
// so L is 20 + 11 = 31 and H is 16 + 4 + 31 = 51, which again makes L equal to H - 20.
Bytes ErrorPacket(const BlockShape& shape) {
  Bytes texts = {'X', '1', 0, 'E', '7', 0};
  Put(&texts, shape.parameterLength, true);
  texts.push_back('a');
  const std::uint32_t length = static_cast<std::uint32_t>(20 + texts.size());
  Bytes block;
  Put(&block, length + shape.repeatedLengthDelta, true);
  block.push_back(static_cast<std::uint8_t>(shape.textOffset >> 8));
  block.push_back(static_cast<std::uint8_t>(shape.textOffset));
  // These 14 bytes fill the block's fixed part up to 20. The two 2s match the lengths of "X1" and
  // "E7", and the 1 after the zero byte matches the single parameter.
  block.insert(block.end(), {0, 0, 2, 2, 0, shape.zeroByte, 1, 0, 0, 0, 0, 0, 0, 0});
  block.insert(block.end(), texts.begin(), texts.end());
  Bytes rest;
  // L stands outside the block and follows the chosen byte order, unlike the numbers inside the
  // block, which are big-endian.
  Put(&rest, static_cast<std::uint32_t>(static_cast<int>(length) + shape.blockLengthDelta));
  rest.insert(rest.end(), block.begin(), block.end());
  return ServerPacket(1, 0xFFFFFFFFu, false, 0, rest, "");
}

TEST(ZYLKordPacket, BrokenErrorBlocksFailWithoutTexts) {
  struct Case {
    const char* name;
    BlockShape shape;
    bool decoded;
  };
  // Each broken shape changes one field and keeps the other defaults. A parameter length of 2
  // would end at 20 + 6 + 4 + 2 = 32, past L = 31; a delta of 1 makes L 32 against H - 20 = 31,
  // and -12 makes it 19.
  const Case cases[] = {
      {"well formed", {}, true},
      {"length not repeated", {.repeatedLengthDelta = 1}, false},
      {"text offset 0", {.textOffset = 0}, false},
      {"text offset past the block", {.textOffset = 200}, false},
      {"must-be-zero byte set", {.zeroByte = 1}, false},
      {"parameter runs past the block", {.parameterLength = 2}, false},
      {"block length past the header", {.blockLengthDelta = 1}, false},
      {"block length below 20", {.blockLengthDelta = -12}, false},
  };
  for (const Case& c : cases) {
    std::string delivered;
    zyl_kord::Packet last;
    // The result is E_FAIL even for the well formed block, since it is still an error packet. What
    // tells the cases apart is errorDecoded and the message.
    EXPECT_EQ(Drain(ErrorPacket(c.shape), 4096, &delivered, &last), E_FAIL) << c.name;
    EXPECT_TRUE(last.isError) << c.name;
    EXPECT_EQ(last.errorDecoded, c.decoded) << c.name;
    EXPECT_EQ(last.error.message, c.decoded ? "a" : "") << c.name;
  }
}

// Header and payload lengths at their limits and one past; kind 0; inflation
// that does not give the announced length. Nothing is allocated for a refused
// packet.
TEST(ZYLKordPacket, HostileLengthsFailBeforeAllocation) {
  // Eight bytes are enough, because H and P are judged as soon as both are buffered.
  auto headerOnly = [](std::uint32_t h, std::uint32_t p) {
    Bytes out;
    Put(&out, h, true);
    Put(&out, p, true);
    return out;
  };
  struct Case {
    const char* name;
    Bytes wire;
    ZYLSysResult check;
  };
  // In "both huge", 8 + H + P wraps to 6 in 32 bits, which would look like a packet that is
  // already buffered.
  const Case cases[] = {
      {"H 16", headerOnly(16, 0), 0},
      {"H 15", headerOnly(15, 0), E_FAIL},
      {"H at the limit", headerOnly(kLimit, 0), 0},
      {"H one past", headerOnly(kLimit + 1, 0), E_FAIL},
      {"H 0xFFFFFFF0", headerOnly(0xFFFFFFF0u, 0), E_FAIL},
      {"P at the limit", headerOnly(16, kLimit), 0},
      {"P one past", headerOnly(16, kLimit + 1), E_FAIL},
      {"both huge", headerOnly(0xFFFFFFFFu, 0xFFFFFFFFu), E_FAIL},
  };
  for (const Case& c : cases) {
    zyl_kord::Stream stream(kLimit, false);
    ASSERT_EQ(stream.Append(c.wire.data(), c.wire.size()), 0);
    // Starts as true so that the check below proves the call cleared it, on refusal too.
    bool complete = true;
    EXPECT_EQ(stream.IsPacketInBuffer(&complete), c.check) << c.name;
    EXPECT_FALSE(complete) << c.name;
    EXPECT_LE(stream.Capacity(), 256000u) << c.name;
  }

  // Kind 0 is refused; an empty non-error packet of kind 0 is skipped.
  std::string delivered;
  EXPECT_EQ(Drain(ServerPacket(0, 1, false, 1, {}, "x"), 4096, &delivered), E_FAIL);
  EXPECT_EQ(Drain(ServerPacket(0, 1, false, 0, {}, ""), 4096, &delivered), 0);

  // 1 KiB-ish of zlib that inflates to 1 GiB: announced as such it is over
  // the limit; announced small it overflows the buffer; announced larger than
  // it inflates it is a size mismatch.
  std::string zeros(1 << 20, '\0');
  std::vector<unsigned char> packed(compressBound(zeros.size()));
  uLongf packedLength = packed.size();
  ASSERT_EQ(compress(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size()),
            Z_OK);
  const std::string bomb(reinterpret_cast<const char*>(packed.data()), packedLength);
  EXPECT_EQ(Drain(ServerPacket(1, 1, true, 1u << 30, {}, bomb), 4096, &delivered), E_FAIL);
  EXPECT_EQ(Drain(ServerPacket(1, 1, true, kLimit + 1, {}, bomb), 4096, &delivered), E_FAIL);
  // Any nonzero result will do: a failed inflation returns zlib's mapped code, not E_FAIL.
  EXPECT_NE(Drain(ServerPacket(1, 1, true, 4096, {}, bomb), 4096, &delivered), 0);
  // Inflation itself succeeds here, but gives 1048576 bytes where 1048577 were announced.
  EXPECT_EQ(Drain(ServerPacket(1, 1, true, (1 << 20) + 1, {}, bomb), 4096, &delivered), E_FAIL);
  delivered.clear();
  EXPECT_EQ(Drain(ServerPacket(1, 1, true, 1 << 20, {}, bomb), 4096, &delivered), 0);
  EXPECT_EQ(delivered, zeros);
}

// A failed packet stays at the front of the buffer.
TEST(ZYLKordPacket, FailedPacketStaysBuffered) {
  // The decoder may be called without IsPacketInBuffer here because the whole packet, 25 bytes,
  // goes in with one Append.
  const Bytes wire = ServerPacket(0, 1, false, 1, {}, "x");
  zyl_kord::Stream stream(kLimit, false);
  ASSERT_EQ(stream.Append(wire.data(), wire.size()), 0);
  zyl_kord::Packet packet;
  EXPECT_EQ(stream.StoreNextPacketFromBuffer(&packet), E_FAIL);
  EXPECT_EQ(stream.Buffered(), wire.size());
}

}  // namespace
