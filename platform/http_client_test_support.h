// Test support of the HTTP client layer: loopback peers written in Python
// (an HTTP/1.1 origin, the same over TLS, a small proxy), certificates made
// with the openssl tool, and a client that drives the layer to the end of a
// request, waiting for each pending operation's notice.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace platform::testing {

// The peers. The origin's /auth answers "welcome" to Basic user:pw and 401
// (a Basic challenge, the Authorization it got as body) to anything else.
// Arguments: specs "origin:PORT" (127.0.0.1), "origin2:PORT"
// (127.0.0.2), "tls:PORT:CERT:KEY[:ADDRESS]" (127.0.0.1 by default),
// "proxy:PORT:LOG[:USER:PASSWORD]"; prints "ready" once every one listens.
// The proxy resolves "origin.test" to 127.0.0.1 and logs one line per request
// ("GET absolute-url" or "CONNECT host:port").
inline const char* kHttpPeersScript = R"PY(
import gzip, hashlib, socket, socketserver, ssl, sys, threading, time, base64, select
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Origin(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, body, status=200, extra=()):
        self.send_response(status)
        for k, v in extra: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def read_body(self):
        sizes = []
        data = b""
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            while True:
                line = self.rfile.readline().strip().split(b";")[0]
                n = int(line, 16)
                if n == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""): pass
                    break
                data += self.rfile.read(n); sizes.append(n); self.rfile.readline()
        else:
            n = int(self.headers.get("Content-Length", "0"))
            data = self.rfile.read(n)
        return data, sizes
    def do_POST(self):
        data, sizes = self.read_body()
        if self.path == "/headers":
            return self.reply("".join("%s: %s\n" % (k, v) for k, v in self.headers.items()).encode())
        self.reply(("sizes=%s;length=%d;sha=%s" % (",".join(map(str, sizes)), len(data),
                    hashlib.sha256(data).hexdigest())).encode())
    do_PUT = do_POST
    def do_GET(self):
        p = self.path
        if p == "/hello":
            self.reply(b"hello world", extra=[("X-Test", "one")])
        elif p == "/continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                             b"HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 5\r\n\r\nfinal")
        elif p == "/gzip":
            self.reply(gzip.compress(b"compressed text " * 4096, mtime=0), extra=[("Content-Encoding", "gzip")])
        elif p.startswith("/big/"):
            n = int(p[5:])
            self.send_response(200); self.send_header("Content-Length", str(n)); self.end_headers()
            block = b"b" * 65536
            while n > 0:
                self.wfile.write(block[:min(n, 65536)]); n -= min(n, 65536)
        elif p == "/silent":
            self.send_response(200); self.send_header("Content-Length", "10"); self.end_headers()
            self.wfile.write(b"12345"); self.wfile.flush(); time.sleep(8)
        elif p == "/headers":
            body = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items()).encode()
            self.reply(body)
        elif p == "/auth":
            got = self.headers.get("Authorization")
            if got == "Basic " + base64.b64encode(b"user:pw").decode():
                self.reply(b"welcome")
            else:
                self.reply(("Authorization: %s" % got).encode(), status=401,
                           extra=[("WWW-Authenticate", 'Basic realm="t"')])
        else:
            self.reply(b"none", status=404)

class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()

class Proxy(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").strip()
        headers = []
        while True:
            h = self.rfile.readline()
            if h in (b"\r\n", b"\n", b""): break
            headers.append(h.decode("latin-1").strip())
        method, target, _ = line.split(" ", 2)
        auth = [h.split(":", 1)[1].strip() for h in headers if h.lower().startswith("proxy-authorization:")]
        need = self.server.credentials
        if need and (not auth or auth[0] != "Basic " + base64.b64encode(need.encode()).decode()):
            with open(self.server.log, "a") as f: f.write("407 %s %s\n" % (method, target))
            self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n")
            return
        with open(self.server.log, "a") as f: f.write("%s %s\n" % (method, target))
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
        else:
            rest = target.split("://", 1)[1]
            hostport, path = rest.split("/", 1) if "/" in rest else (rest, "")
            host, port = (hostport.rsplit(":", 1) + ["80"])[:2]
            path = "/" + path
        if host == "origin.test": host = "127.0.0.1"
        upstream = socket.create_connection((host, int(port)))
        if method == "CONNECT":
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            kept = [h for h in headers if not h.lower().startswith(("proxy-", "connection:"))]
            upstream.sendall(("%s %s HTTP/1.1\r\n%s\r\nConnection: close\r\n\r\n" %
                              (method, path, "\r\n".join(kept))).encode("latin-1"))
        a, b = self.connection, upstream
        while True:
            r, _, _ = select.select([a, b], [], [], 30)
            if not r: break
            done = False
            for s in r:
                data = s.recv(65536)
                if not data: done = True; break
                (b if s is a else a).sendall(data)
            if done: break
        upstream.close()

class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

for spec in sys.argv[1:]:
    parts = spec.split(":")
    if parts[0] == "origin":
        serve(Server(("127.0.0.1", int(parts[1])), Origin))
    elif parts[0] == "origin2":
        serve(Server(("127.0.0.2", int(parts[1])), Origin))
    elif parts[0] == "tls":
        server = Server((parts[4] if len(parts) > 4 else "127.0.0.1", int(parts[1])), Origin)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(parts[2], parts[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
        serve(server)
    elif parts[0] == "proxy":
        server = ProxyServer(("127.0.0.1", int(parts[1])), Proxy)
        server.log = parts[2]
        server.credentials = ":".join(parts[3:5]) if len(parts) > 3 else ""
        serve(server)
print("ready", flush=True)
sys.stdin.read()
)PY";

// Makes the test certificates in `folder` with the openssl tool: a test CA
// (ca.pem); servers valid for localhost, origin.test, 127.0.0.1 and
// 127.0.0.2 (valid), expired, for another host (wronghost), and a
// self-signed one (self); each NAME.pem with NAME.key. Answers the script's
// exit status.
inline int MakeTestCertificates(const std::string& folder) {
  // Because of set -e, the first openssl or shell command that fails ends the script, and its
  // status becomes the answer. In sign, $4 stays unquoted on purpose: "-days 30" has to split into
  // two arguments. The names in subjectAltName are put into the request, and copy_extensions=copy
  // carries them into the certificate; without it the hosts would not match. unique_subject=no is
  // needed because valid and expired both have the subject CN=localhost.
  const std::string script = R"SH(
set -e
mkdir -p "$1"; cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -subj /CN=Test-CA -days 30 -out ca.pem 2>/dev/null
printf '[ca]\ndefault_ca=c\n[c]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\nunique_subject=no\n[p]\ncommonName=supplied\n' > ca.cnf
: > index.txt; echo 01 > serial
sign() { key "$1.key"; openssl req -new -key "$1.key" -subj "/CN=$2" -addext "subjectAltName=$3" -out "$1.csr" 2>/dev/null
  openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in "$1.csr" -out "$1.pem" $4 2>/dev/null; }
sign valid localhost "DNS:localhost,DNS:origin.test,IP:127.0.0.1,IP:127.0.0.2" "-days 30"
sign expired localhost "DNS:localhost,DNS:origin.test,IP:127.0.0.1" "-startdate 20200101000000Z -enddate 20210101000000Z"
sign wronghost other.test "DNS:other.test" "-days 30"
key self.key
openssl req -x509 -new -key self.key -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 30 -out self.pem 2>/dev/null
)SH";
  // The folder must exist before the stream below can create a file in it; the script's own mkdir
  // would come too late. The name stands in single quotes, so spaces are fine, but it must not
  // contain a single quote itself.
  std::system(("mkdir -p '" + folder + "'").c_str());
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before sh reads it.
  std::ofstream(folder + "/certificates.sh") << script;
  // The folder is passed twice: once inside the path of the script, once as its $1.
  const int status = std::system(("sh '" + folder + "/certificates.sh' '" + folder + "'").c_str());
  // std::system gives a wait status, not an exit code: on Linux an exit with 1 arrives as 256 and
  // is answered as 1. A shell killed by a signal, or one that could not be started, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the peers until destroyed (their standard input closes).
class HttpPeers {
 public:
  // `program`: the peers' Python text (the layer's peers above by default).
  HttpPeers(const std::string& folder, const std::vector<std::string>& specs,
            const char* program = kHttpPeersScript) {
    // The folder must already exist. Two objects sharing a folder write the same peers.py.
    const std::string script = folder + "/peers.py";
    std::ofstream(script) << program;
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these descriptors out of the peers, and out of other programs started
    // later. If a child kept a copy of the write end of its own input, it would not see the end of
    // input when the destructor closes input_. When a pipe cannot be made, pid_ stays -1 and
    // Ready() answers false.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before fork: the layer's thread may
    // hold the allocator's lock at that moment.
    std::vector<std::string> args{"python3", script};
    // The list becomes "python3", the script's path, then the specs. Python drops its own name
    // from sys.argv, so the script finds the specs from sys.argv[1] on.
    args.insert(args.end(), specs.begin(), specs.end());
    // These pointers lead into the strings of args, so args must not be changed once they are
    // taken. execvp needs the closing null pointer to find the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // If fork fails, pid_ is -1 and the parent's path still works: with no writer left on the
    // pipe, the read loop meets the end at once and ready_ stays false.
    pid_ = fork();
    if (pid_ == 0) {
      // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1
      // survive the exec while the original pipe ends vanish.
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execvp("python3", argv.data());
      // Reached only when execvp fails. _exit skips exit handlers and the flushing of stdio
      // buffers, which are copies of the test process's own.
      _exit(127);
    }
    // The parent must drop the child's ends before it reads. If it kept the write end of
    // fromChild, a child that died before printing "ready" would leave the loop below waiting
    // forever.
    close(toChild[0]);
    close(fromChild[1]);
    // Kept open for the life of the object: the script sits in sys.stdin.read() and ends when this
    // end is closed.
    input_ = toChild[1];
    // The first line, read to its end (a signal may interrupt a read).
    std::string line;
    // Reads a byte at a time, so nothing past the newline is taken. It stops at the newline, at
    // the end of the pipe, on an error other than EINTR, or after 64 characters. c is looked at
    // only when a byte was read.
    for (char c; line.size() < 64;) {
      const ssize_t got = read(fromChild[0], &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || c == '\n') break;
      line += c;
    }
    close(fromChild[0]);
    // Another `program` must also print exactly "ready" as its first line, or Ready() answers
    // false.
    ready_ = line == "ready";
  }
  ~HttpPeers() {
    // Closing the input lets the script end by itself; SIGTERM also stops a program that does not
    // watch its input.
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child so that no zombie stays, and holds the destructor until the process is
      // gone along with its listening sockets.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  // The write end of the peers' standard input; -1 while there is none.
  int input_ = -1;
  bool ready_ = false;
};

// Collects notices; waits for a handle's request-complete notice.
class NoticeLog {
 public:
  // The function keeps a pointer to this log, so the log must outlive every call of it. It takes
  // the mutex because notices may come on a different thread from the one that waits.
  HttpStatusCallback Callback() {
    return [this](const HttpNotice& notice) {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back(notice);
      // Wakes every waiter, since each may be waiting for another handle or status; those whose
      // condition is still false go back to sleep.
      changed_.notify_all();
    };
  }
  // The next request-complete notice of the handle not taken yet.
  bool WaitComplete(HttpHandle handle, HttpNotice* out,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // The condition is tested before the first sleep, so a notice that came before this call is
    // found too. When the limit passes, the answer is false and *out is left as it was.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = 0; i < notices_.size(); ++i) {
        if (notices_[i].handle == handle && notices_[i].status == http_notice::kRequestComplete) {
          // Notices are taken in the order they came. If a handle's completions stand at indexes 0
          // and 3, the first call answers 0 and the next one 3, so one operation's completion is
          // not mistaken for that of a later one.
          if (taken_.count(i) != 0) continue;
          *out = notices_[i];
          // Marking the index instead of erasing the notice keeps it visible to Count and WaitFor.
          // Indexes stay valid because notices_ only grows.
          taken_.insert(i);
          return true;
        }
      }
      return false;
    });
  }
  // Counts everything that has come so far, including notices WaitComplete has taken. Each
  // comparison adds 0 or 1.
  int Count(HttpHandle handle, std::uint32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const HttpNotice& notice : notices_) count += notice.handle == handle && notice.status == status;
    return count;
  }
  // Unlike WaitComplete this takes nothing: once such a notice has come, every later call for the
  // same handle and status answers true at once. To wait for a second one, Count has to be used as
  // well.
  bool WaitFor(HttpHandle handle, std::uint32_t status, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const HttpNotice& notice : notices_) {
        if (notice.handle == handle && notice.status == status) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HttpNotice> notices_;
  std::set<std::size_t> taken_;  // request-complete notices waited for
};

// The end of an operation: at once, or by its notice. error 0 on success.
struct HttpOutcome {
  std::uint32_t error = 0;
  // The notice's result if the operation pended; otherwise the immediate value given to Finish, or
  // 0 from FinishWaiting.
  std::uint64_t result = 0;
  // Stays true when the wait then fails or runs out of time.
  bool pended = false;
};

// `done` is the answer of a layer call made just before. No other layer call may come between the
// two, because HttpLastError is read here to tell a pending operation from a failed one.
inline HttpOutcome Finish(bool done, NoticeLog& log, HttpHandle handle, std::uint64_t immediate) {
  HttpOutcome outcome;
  if (done) {
    outcome.result = immediate;
    return outcome;
  }
  outcome.error = HttpLastError();
  // Any other error is a failure at once, for which no notice is awaited.
  if (outcome.error != http_error::kPending) return outcome;
  outcome.pended = true;
  HttpNotice notice;
  if (!log.WaitComplete(handle, &notice)) {
    outcome.error = 0xFFFFFFFF;  // no notice came
    return outcome;
  }
  outcome.error = notice.error;
  outcome.result = notice.result;
  return outcome;
}

// A call made as a waiting caller: a pending answer is waited for with
// WaitForCompletion (at most timeoutMs), which does the layer's work on this
// thread when no other thread does it.
template <class Call>
HttpOutcome FinishWaiting(Call call, NoticeLog& log, HttpHandle handle, int timeoutMs = 60000) {
  // Made before call() and kept until the return, so it covers both the call and the wait. This is
  // why the operation comes as a callable and not, as in Finish, as an answer already obtained.
  HttpWaitingCaller waiting;
  HttpOutcome outcome;
  // When the call is done at once, result stays 0; the caller takes any byte count from the
  // variable it passed to the call.
  if (call()) return outcome;
  outcome.error = HttpLastError();
  if (outcome.error != http_error::kPending) return outcome;
  outcome.pended = true;
  HttpNotice notice;
  // The layer decides how long each wait lasts and passes it as ms; a negative value means the
  // whole limit, so -1 becomes 60000 by default. The wait that succeeds fills `notice`, which is
  // read only when completed is true.
  const bool completed = HttpLayer().WaitForCompletion(
      [&](int ms) { return log.WaitComplete(handle, &notice, std::chrono::milliseconds(ms < 0 ? timeoutMs : ms)); },
      timeoutMs);
  if (!completed) {
    outcome.error = 0xFFFFFFFF;  // no notice came in time
    return outcome;
  }
  outcome.error = notice.error;
  outcome.result = notice.result;
  return outcome;
}

// A GET to 127.0.0.1 whose head is sent and whose answer's header block is
// in; `error` is the first failure (0 when none).
struct HttpOpenGet {
  // Declared first, so it is destroyed last; the callback set on the session points to it.
  NoticeLog log;
  HttpHandle session = 0;
  HttpHandle request = 0;
  std::uint32_t error = 0;
  HttpOpenGet(int port, const std::string& path, long receiveTimeoutMs = 0) {
    HttpBackend& layer = HttpLayer();
    session = layer.OpenSession({"Agent/1", 1, "", ""});
    layer.SetStatusCallback(session, log.Callback());
    const HttpHandle connection = layer.Connect(session, "127.0.0.1", static_cast<std::uint16_t>(port), nullptr);
    // Set before the request is opened on this connection. 0, the default, leaves the layer's own
    // timeout in place.
    if (receiveTimeoutMs > 0) layer.SetOption(connection, HttpOption::kReceiveTimeout, receiveTimeoutMs);
    request = layer.OpenRequest(connection, "GET", path, 0, nullptr);
    error = Finish(layer.SendRequest(request, std::nullopt), log, request, 0).error;
    // Runs only after a successful send, so `error` keeps the first failure. The body is not read
    // here; a test goes on with `request` and `log`.
    if (error == 0) error = Finish(layer.EndRequest(request), log, request, 0).error;
  }
  // The destructor's body runs before the members are destroyed, so the log still exists while the
  // session is closed.
  ~HttpOpenGet() { HttpLayer().CloseHandle(session); }
  // A copy would close the same session a second time, and the callback would still point to the
  // first object's log.
  HttpOpenGet(const HttpOpenGet&) = delete;
  HttpOpenGet& operator=(const HttpOpenGet&) = delete;
};

// What Fetch is to do. With the defaults it is a plain GET of /hello on localhost; the port has no
// useful default and must be set.
struct HttpFetch {
  std::string verb = "GET";
  std::string host = "localhost";
  std::uint16_t port = 0;
  std::string path = "/hello";
  bool secure = false;
  std::string headers;
  std::vector<std::string> writes;  // body pieces, written in this order
  // Handed to SendRequest as it is; Fetch does not compare it with the sum of `writes`.
  std::optional<std::uint64_t> totalLength;
  bool decoding = false;
  // 0 leaves the option unset.
  std::uint32_t securityFlags = 0;
  HttpSessionSettings session;
  // When empty, neither the name nor the password is set on the session.
  std::string proxyUser;
  std::string proxyPassword;
  // The size of the buffer for one read. It must be at least 1, since Fetch takes a count of 0 for
  // the end of the body.
  std::size_t readSize = 65536;
  bool waits = false;  // the fetching thread is a waiting caller (FinishWaiting)
};

// What came of a Fetch. On success error is 0 and stage is empty; after a failed read, body keeps
// the pieces that came before it.
struct HttpFetchResult {
  std::uint32_t error = 0;  // the first failure
  // One of "send", "write", "end", "headers" or "read".
  std::string stage;        // where it failed
  // The raw header block of the answer; it is asked for after the request has ended, so earlier
  // failures leave it empty.
  std::string block;
  std::string body;
  // Filled in before the send's error is looked at, so it holds for a failed send too.
  bool sendPended = false;
};

// Drives one request to its end on the current layer.
inline HttpFetchResult Fetch(const HttpFetch& fetch) {
  HttpBackend& layer = HttpLayer();
  HttpFetchResult out;
  // Local to this call, so both ways out close the session before the log goes out of scope.
  NoticeLog log;
  const HttpHandle session = layer.OpenSession(fetch.session);
  layer.SetStatusCallback(session, log.Callback());
  if (!fetch.proxyUser.empty()) {
    layer.SetTextOption(session, HttpOption::kProxyUserName, fetch.proxyUser);
    layer.SetTextOption(session, HttpOption::kProxyPassword, fetch.proxyPassword);
  }
  const HttpHandle connection = layer.Connect(session, fetch.host, fetch.port, nullptr);
  layer.SetOption(connection, HttpOption::kDecoding, fetch.decoding ? 1 : 0);
  const HttpHandle request =
      layer.OpenRequest(connection, fetch.verb, fetch.path, fetch.secure ? kHttpRequestSecure : 0, nullptr);
  if (fetch.securityFlags != 0) layer.SetOption(request, HttpOption::kSecurityFlags, fetch.securityFlags);
  if (!fetch.headers.empty()) layer.AddRequestHeaders(request, fetch.headers, http_add::kAdd | http_add::kReplace);
  // The error is passed by value and so is fetched before CloseHandle runs, which therefore cannot
  // disturb it.
  auto fail = [&](const char* stage, std::uint32_t error) {
    out.error = error;
    out.stage = stage;
    layer.CloseHandle(session);
    return out;
  };
  // Takes the operation as a callable, so that FinishWaiting can set up its waiting caller before
  // the call starts. The immediate value is 0 here because counts of calls done at once come
  // through `written` and `read`.
  auto finish = [&](auto call) {
    return fetch.waits ? FinishWaiting(call, log, request) : Finish(call(), log, request, 0);
  };
  HttpOutcome step = finish([&] { return layer.SendRequest(request, fetch.totalLength); });
  out.sendPended = step.pended;
  if (step.error != 0) return fail("send", step.error);
  // Each piece is one Write, finished before the next begins, so the piece and `written` outlive
  // the operation. With no pieces the loop is skipped.
  for (const std::string& piece : fetch.writes) {
    std::size_t written = 0;
    step = finish([&] { return layer.Write(request, piece.data(), piece.size(), &written); });
    if (step.error != 0) return fail("write", step.error);
  }
  step = finish([&] { return layer.EndRequest(request); });
  if (step.error != 0) return fail("end", step.error);
  // This call is not put through `finish`: its answer is final, and a false one is explained by
  // HttpLastError.
  if (!layer.QueryRawHeaders(request, false, &out.block)) return fail("headers", HttpLastError());
  std::vector<char> buffer(fetch.readSize);
  for (;;) {
    std::size_t read = 0;
    step = finish([&] { return layer.Read(request, buffer.data(), buffer.size(), &read); });
    if (step.error != 0) return fail("read", step.error);
    // A read that pended reports its count in the notice; one done at once reports it in `read`.
    // With 65536-byte reads a body of 70000 bytes may come as 65536, then 4464, then 0, which ends
    // the loop.
    const std::size_t count = step.pended ? step.result : read;
    if (count == 0) break;
    out.body.append(buffer.data(), count);
  }
  layer.CloseHandle(session);
  return out;
}

}  // namespace platform::testing
