// Test support of the hub program's tests: Python scripts that start
// Meridock (or Meridock with the scripted login) in a temporary folder and
// talk to it with raw sockets, curl and ss, beside a Python stand-in of the
// platform.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Sysweld/KX0MT.m/qal_sys_sh_server_test_support.h"
#include "platform/process_test_support.h"

namespace hub_testing {

// Common helpers of the Python scripts: the program, a free port, a start
// that waits for the credentials file, the credentials header, requests
// (the reads are the server tests' kReadAll, streamed after it).
inline constexpr char kHarness[] = R"PY(
import atexit, base64, os, random, signal, socket, subprocess, sys, time
HUB = os.environ["MERIDOCK"]
RT = os.environ["ZYLLD_RUNTIME_DIR"]

# A port for a hub to bind a moment later, drawn where no client of another
# test takes it first and reserved for a while (tools/test_ports.py).
sys.path.insert(0, ")PY" TEST_SOURCE_DIR R"PY(/tools")
from test_ports import free_port

def cred_path(port):
    return os.path.join(RT, "meridock-%d.cred" % port)

STARTED = []

# The script leads a process group of its own, so that what it started and a
# failure half-way left running (a stand-in server) ends with it: such a
# process would hold the test's output pipe open and the test would wait for
# its end until the test's time-out.
os.setpgid(0, 0)

@atexit.register
def end_started():
    # A script that failed half-way leaves no hub behind it.
    for p in STARTED:
        if p.poll() is None:
            p.kill()
            p.wait()
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != me:
            try:
                if os.getpgid(int(entry)) == me:
                    os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass

def start(args, port, env=None, program=None):
    p = subprocess.Popen([program or HUB] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    STARTED.append(p)
    deadline = time.monotonic() + 30
    while not os.path.exists(cred_path(port)) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    return p

def token(port):
    for line in open(cred_path(port)):
        if line.startswith("token="):
            return line.strip()[6:]

def auth(port):
    return "Proxy-Authorization: Basic " + base64.b64encode(("hub:" + token(port)).encode()).decode() + "\r\n"

def ask(port, text, n=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(text.encode())
    return read_all(s) if n is None else read_n(s, n)

def exit_hub(port):
    return ask(port, "GET /VqHub/Exit HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port + auth(port) + "\r\n")

def self_signed(key="ec"):
    # c.pem and k.pem (0600): a certificate for localhost and 127.0.0.1 with
    # an EC P-256 key, or with an RSA key.
    kind = "rsa:2048" if key == "rsa" else "ec -pkeyopt ec_paramgen_curve:prime256v1"
    subprocess.run("openssl req -x509 -newkey %s -nodes -days 2 -subj /CN=localhost "
                   "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout k.pem -out c.pem" % kind,
                   shell=True, capture_output=True, check=True)
    os.chmod("k.pem", 0o600)

def listening(port):
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True).stdout
    return sorted(line.split()[3] for line in out.splitlines())
)PY";


// The platform's stand-in for the forwarding tests: an HTTP(S) server in the
// script's own process (start_upstream) whose requests are kept in SEEN; a
// test CA certificate for localhost, upstream.test and 127.0.0.1 (certs);
// curl through the hub (via); the scripted answers of a transient URL
// (TRANSIENT, statuses in order, then 200).
inline constexpr char kUpstreamHarness[] = R"PY(
import hashlib, http.server, json, ssl, threading
SEEN = []
TRANSIENT = []
RELEASE = threading.Event()  # lets "/hold" send the rest of its body and "/silent" answer

def certs():
    if not os.path.exists("c.pem"):
        subprocess.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                       "-subj /CN=localhost -addext subjectAltName=DNS:localhost,DNS:upstream.test,IP:127.0.0.1 "
                       "-keyout k.pem -out c.pem", shell=True, capture_output=True, check=True)
        os.chmod("k.pem", 0o600)
    return os.path.abspath("c.pem")

def pattern(mib):
    block = hashlib.sha256(b"hub").digest() * 32768
    return block, hashlib.sha256(block * mib).hexdigest()

# The platform's own count of its open connections, and of those in the
# middle of a "/paced" answer.
OPEN = [0]
PACED = [0]
OPEN_LOCK = threading.Lock()

class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        super().setup()
        with OPEN_LOCK:
            OPEN[0] += 1
    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        with OPEN_LOCK:
            OPEN[0] -= 1
    def log_message(self, *a):
        pass
    def read_body(self):
        h, n = hashlib.sha256(), 0
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                left = size
                while left:
                    d = self.rfile.read(min(left, 1 << 20))
                    h.update(d)
                    left -= len(d)
                    n += len(d)
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length") or 0)
            while left:
                d = self.rfile.read(min(left, 1 << 20))
                h.update(d)
                left -= len(d)
                n += len(d)
        return n, h.hexdigest()
    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if not any(k.lower() in ("content-length", "transfer-encoding") for k, v in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    def any(self):
        n, digest = self.read_body()
        seen = {"method": self.command, "path": self.path, "headers": list(self.headers.items()), "length": n,
                "sha256": digest}
        SEEN.append(seen)
        p = self.path
        if p.startswith("/chunked"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Strict-Transport-Security", "max-age=100")
            self.end_headers()
            self.wfile.write(b"a\r\n0123456789\r\n")
            self.wfile.flush()
            time.sleep(0.3)
            self.wfile.write(b"3\r\nabc\r\n0\r\n\r\n")
        elif p.startswith("/big"):
            mib = int(p.split("=")[1])
            block, _ = pattern(1)
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(mib):
                self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif p.startswith("/paced"):
            # An ordinary answer of the given MiB with its Content-Length,
            # sent at 1 MiB/s for as long as its reader takes it.
            mib = int(p.split("=")[1])
            self.send_response(200)
            self.send_header("Content-Length", str(mib << 20))
            self.end_headers()
            piece = b"p" * (1 << 16)
            with OPEN_LOCK:
                PACED[0] += 1
            try:
                for i in range(mib * 16):
                    self.wfile.write(piece)
                    time.sleep(1 / 16)
            except OSError:  # the hub let the answer go
                self.close_connection = True
            finally:
                with OPEN_LOCK:
                    PACED[0] -= 1
        elif p.startswith("/hold"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\n01234\r\n")
            self.wfile.flush()
            RELEASE.wait(60)
            try:
                self.wfile.write(b"5\r\n56789\r\n0\r\n\r\n")
            except OSError:  # the hub gave the request up
                self.close_connection = True
        elif p.startswith("/silent"):
            RELEASE.wait(60)
            try:
                self.answer(200, b"late")
            except OSError:
                self.close_connection = True
        elif p.startswith("/whole"):
            size = int(p.split("=")[1])
            data = (b"0123456789abcdef" * (size // 16 + 1))[:size]
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % size + data +
                             b"\r\n0\r\n\r\n")
        elif p.startswith("/close"):
            self.answer(200, b"ok", [("Connection", "close")])
            self.close_connection = True
        elif p.startswith("/acao"):
            self.answer(200, b"acao", [("Access-Control-Allow-Origin", "https://localhost:%d" % self.server.server_address[1]),
                                       ("Strict-Transport-Security", "max-age=100")])
        elif p.startswith("/status/"):
            self.answer(int(p.split("/")[2]), b"s")
        elif p.startswith("/twocookies"):
            self.answer(200, b"set", [("Set-Cookie", "a=1; Path=/"), ("Set-Cookie", "b=2; Path=/; HttpOnly"),
                                      ("X-Twice", "1"), ("X-Twice", "2")])
        elif p.startswith("/setcookie"):
            self.answer(200, b"set", [("Set-Cookie", "a=1; Path=/")])
        elif "/transient?tgt=" in p:
            status = TRANSIENT.pop(0) if TRANSIENT else 200
            iam = [("X-VQ-IAM-VERSION", "1")] if "iam" in p else []
            self.answer(status, b"transient %d" % status, iam)
        else:
            self.answer(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = do_OPTIONS = any

def start_upstream(tls=True):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    server.daemon_threads = True
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs(), "k.pem")
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]

# A platform that records what it receives byte for byte (RECORDED: one
# entry per connection, its bytes and whether it has ended) and answers 200
# "ok" to each request it got whole.
RECORDED = []
def request_end(data):
    # Where the first whole request in data ends; None while it is not whole.
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    head = data[:head_end].decode("latin-1").lower()
    at = head_end + 4
    if "transfer-encoding: chunked" in head:
        while True:
            line_end = data.find(b"\r\n", at)
            if line_end < 0:
                return None
            try:
                size = int(data[at:line_end].split(b";")[0], 16)
            except ValueError:
                return None
            at = line_end + 2
            if size == 0:
                end = data.find(b"\r\n\r\n", at - 2)
                return None if end < 0 else end + 4
            if len(data) < at + size + 2:
                return None
            at += size + 2
    length = 0
    for line in head.split("\r\n")[1:]:
        if line.startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    return at + length if len(data) >= at + length else None

def tls_listener(backlog):
    # A socket listening on a free loopback port, and the TLS context of the
    # test certificate to serve it with.
    import ssl
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs(), "k.pem")
    return listener, ctx

def read_head(s, data=b""):
    # Reads from s until a header block has ended or the peer closed: every
    # byte read, data first.
    while b"\r\n\r\n" not in data:
        d = s.recv(65536)
        if not d:
            break
        data += d
    return data

# A platform that answers each path with the bytes of ANSWERS[path] exactly
# as they stand (404 for another path) and closes the connection.
ANSWERS = {}
def start_raw_upstream():
    raw, ctx = tls_listener(16)
    def serve():
        while True:
            c, _ = raw.accept()
            try:
                c = ctx.wrap_socket(c, server_side=True)
                data = read_head(c)
                path = data.split(b" ")[1].decode() if data else ""
                c.sendall(ANSWERS.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
                c.close()
            except (OSError, IndexError):
                pass
    threading.Thread(target=serve, daemon=True).start()
    return raw.getsockname()[1]

def start_recorder():
    listener, ctx = tls_listener(64)
    def serve(c):
        entry = {"bytes": b"", "ended": False, "whole": 0}
        RECORDED.append(entry)
        try:
            c = ctx.wrap_socket(c, server_side=True)
            pending = b""
            while True:
                d = c.recv(1 << 20)
                if not d:
                    break
                entry["bytes"] += d
                pending += d
                end = request_end(pending)
                while end is not None:
                    entry["whole"] += 1
                    pending = pending[end:]
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                    end = request_end(pending)
        except OSError:
            pass
        finally:
            entry["ended"] = True
    def accept():
        while True:
            c, _ = listener.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]

def wait_until(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()

def hub_env(**extra):
    env = dict(os.environ, ZYLLD_HTTP_CA_FILE=certs(), ZYLSysDlgDisableWebView="1")
    env.update(extra)
    return env

def start_forwarding_hub(**extra):
    # A hub on a free port with the environment above: its port and process.
    port = free_port()
    return port, start(["-Port=%d" % port], port, hub_env(**extra))

def via_run(port, url, *args):
    # curl through the hub: its finished process (exit code, output).
    return subprocess.run(["curl", "-s", "-m", "60", "-x", "http://127.0.0.1:%d" % port, "--proxy-user",
                           "hub:" + token(port)] + list(args) + [url], capture_output=True)

def via(port, url, *args):
    return via_run(port, url, *args).stdout

def command(port, target, *args):
    r = subprocess.run(["curl", "-s", "-m", "60", "-H", auth(port).strip(), "http://127.0.0.1:%d%s" % (port, target)]
                       + list(args), capture_output=True)
    return r.stdout

def read_chunked(s, answer=b""):
    # Reads a chunked answer on s to its closing chunk: its head, its data
    # and whether nothing but the closing CRLF followed the last chunk.
    while not answer.endswith(b"\r\n0\r\n\r\n"):
        d = s.recv(1 << 20)
        if not d:
            break
        answer += d
    head, body = answer.split(b"\r\n\r\n", 1)
    data = b""
    while True:
        line, body = body.split(b"\r\n", 1)
        size = int(line, 16)
        if size == 0:
            return head, data, body == b"\r\n"
        assert body[size:size + 2] == b"\r\n"
        data, body = data + body[:size], body[size + 2:]

def headers_of(seen):
    return {k.lower(): v for k, v in seen["headers"]}
)PY";

class HubProgramTest : public ::testing::Test {
 protected:
  // The folder is made here and not in a constructor because a failing ASSERT_NE returns from the
  // function it stands in, which only a void function allows, and because GoogleTest skips the
  // test body after a fatal failure in SetUp. The body can therefore count on a folder. With an
  // empty folder_, Run would write to /t.py and its cd would have no argument. A derived fixture
  // with a SetUp of its own has to call this one first, and go on only if it has not failed.
  void SetUp() override {
    // mkdtemp replaces the six X at the end in place, so the template has to be a writable array
    // and not a pointer to the literal, and it has to end in exactly these six characters or the
    // call fails with EINVAL. The result reads, for example, /tmp/meridock_test_a1B2c3. The prefix
    // must stay free of spaces and shell characters, since Run puts the name unquoted into a
    // command line. mkdtemp creates the folder with mode 0700, for its owner alone, which suits
    // the private key and the credentials files kept in it.
    char folder[] = "/tmp/meridock_test_XXXXXX";
    // A null return, for instance when /tmp is missing or not writable, fails the test and leaves
    // SetUp at this point. The assignment below is then not reached and folder_ stays empty. That
    // matters because GoogleTest calls TearDown even after a failed SetUp, and it must not receive
    // the name of a folder this test did not create. The call that makes the folder is an argument
    // of the check, so replacing the check with assert would drop the folder in builds with
    // NDEBUG.
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Only now does the array hold the real name; a copy taken before mkdtemp would keep the six X
    // and name a folder that does not exist, so the cd in Run would fail. The text is copied
    // because the array ends with SetUp, while Run and TearDown need the name later.
    folder_ = folder;
  }
  // Runs after the body whether it passed or failed, and deletes the whole tree, so a test need
  // not tidy up its own files. By then each Run has returned, and a script that ended in the
  // ordinary way or by an exception has killed the rest of its process group through end_started.
  // An empty folder_ names nothing, so nothing is removed after a failed SetUp. This overload of
  // remove_all throws when an entry cannot be deleted, which GoogleTest by default reports as a
  // failure of the test. To inspect t.py after a failure, this call has to be kept from running.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs the Python script after the harnesses; its output and error output.
  std::string Run(const std::string& script, const std::string& extraEnvironment = "") {
    // The path is absolute, so it names the same file before and after the cd in the command
    // below. The name is fixed: a second Run in one test truncates the file and replaces the first
    // script, which has ended by then. Python puts the script's folder at the front of its module
    // path, so a file such as json.py left there by a test would be imported in place of the
    // standard module. kHarness inserts the tools folder ahead of it, which is where test_ports is
    // found.
    const std::string path = folder_ + "/t.py";
    // The parts become one module, so their order counts. kHarness imports os, subprocess, socket
    // and time, which kUpstreamHarness uses without importing them all itself. The function ask
    // calls read_all and read_n, which come after it; Python looks such names up when the call is
    // made, so they need only precede the test's own script. That script stands last and can use
    // or replace what the others define. Both harnesses begin and end with a line break, so no two
    // lines run together. The stream is a temporary, flushed and closed at the end of this
    // statement, before Python opens the file.
    std::ofstream(path) << kHarness << qal_sh_testing::kReadAll << kUpstreamHarness << script;
    // The cd puts c.pem and k.pem, which the scripts write under relative names, into the test's
    // folder. kHarness reads MERIDOCK and ZYLLD_RUNTIME_DIR as soon as it starts and would stop
    // with a KeyError without them; port 5123, for example, makes cred_path look for
    // meridock-5123.cred in that folder. extraEnvironment is shell text, so a value with spaces
    // needs quotes, as in A=1 'B=x y'. It follows the fixed assignments, so a repeated name
    // overrides them. Through 2>&1 a Python traceback joins the result, while a hub's own output
    // goes to the pipes of start() and appears only if the script prints it.
    return platform::testing::CommandOutput("cd " + folder_ + " && env MERIDOCK=" MERIDOCK_BINARY
                                            " SCRIPTED=" MERIDOCK_SCRIPTED_LOGIN_BINARY
                                            " ZYLLD_RUNTIME_DIR=" + folder_ + " QALTraceDir=" + folder_ +
                                            " 'ZYLSysTrace=-f hub.txt HUBTRACE' " + extraEnvironment +
                                            " python3 " + path + " 2>&1");
  }

  // An absolute path without a closing slash, empty until SetUp has made the folder. It serves the
  // scripts as working directory, runtime folder and trace folder at once, so a test body can read
  // what a script left there after Run and before TearDown. A test must not assign another path to
  // it, because TearDown deletes whatever tree it names.
  std::string folder_;
};

}  // namespace hub_testing
