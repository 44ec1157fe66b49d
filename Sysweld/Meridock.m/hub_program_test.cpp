// The hub program run as a user would: Python starts Meridock and talks to it
// with raw sockets, curl and ss.
#include "Sysweld/Meridock.m/hub_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Sysweld/Meridock.m/hub_program_test_support.h"
#include "platform/process_test_support.h"
#include "platform/user_test_support.h"

namespace {

using HubProgramTest = hub_testing::HubProgramTest;

// The options: usage and code 1 for no port or one of 1024 and below, the
// low 16 bits of a larger one, a bare "-TLS" counts for nothing, a port in
// use gives code 2 and the trace; the server listens on 127.0.0.1 only.
TEST_F(HubProgramTest, OptionsUsageAndExitCodes) {
  const std::string out = Run(R"PY(
for args in [[], ["-Port=1024"], ["-Port=abc"]]:
    r = subprocess.run([HUB] + args, capture_output=True, text=True, timeout=60)
    print(r.returncode, r.stderr.replace(HUB, "HUB"), end="")
port = free_port()
p = start(["-Port=%d" % (port + 65536), "-TLS"], port)
print("listening", listening(port) == ["127.0.0.1:%d" % port])
print("plain", ask(port, "GET /x HTTP/1.1\r\n" + auth(port) + "\r\n", 97)[:22])
other = subprocess.run([HUB, "-Port=%d" % port], capture_output=True, text=True, timeout=60)
print("second", other.returncode)
exit_hub(port)
print("first", p.wait(timeout=60), os.path.exists(cred_path(port)))
import glob
print("traced", any("server:unable to create Server" in open(f).read() for f in glob.glob("ZYLSysTrace/*/hub.txt")))
)PY");
  const std::string usage =
      "usage: HUB [-Port=<numport>] [-Verbose]  [-MaxTime=<timeout>]\n"
      "        port has to be above 1024\n"
      "        maxtime is expressed in seconds\n";
  EXPECT_EQ(out, "1 " + usage + "1 " + usage + "1 " + usage +
                     "listening True\nplain b'HTTP/1.1 502 Bad Gatew'\nsecond 2\nfirst 0 False\ntraced True\n");
}

// Every exit with a code other than 0 says why on standard error: the usage,
// a port in use, a credentials folder that cannot be made (named by
// ZYLLD_RUNTIME_DIR, or none at all for a user without XDG_RUNTIME_DIR: as
// root the hub runs such a user's uid), and a failed login of the test mode.
TEST_F(HubProgramTest, EveryFailingExitSaysWhy) {
  const std::string out = Run(R"PY(
busy = socket.socket()
busy.bind(("127.0.0.1", 0))
busy.listen()
busy_port = busy.getsockname()[1]
blocked = os.path.join(RT, "a-file")
open(blocked, "w").close()
no_runtime = ["env", "-u", "XDG_RUNTIME_DIR", "-u", "ZYLLD_RUNTIME_DIR", HUB]
if os.geteuid() == 0:
    no_runtime = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"] + no_runtime
cases = [
    ("no port", [HUB], {}, "usage:"),
    ("port 1024", [HUB, "-Port=1024"], {}, "port has to be above 1024"),
    ("port in use", [HUB, "-Port=%d" % busy_port], {}, "unable to create Server on 127.0.0.1:%d" % busy_port),
    ("TLS without a certificate", [HUB, "-Port=%d" % free_port(), "-TLS=1"], {},
     "-TLS needs the server's certificate and its key: -CertPath=<file> and -KeyPath=<file>"),
    ("no credentials folder", [HUB, "-Port=%d" % free_port()], {"ZYLLD_RUNTIME_DIR": blocked + "/sub"},
     "unable to publish the hub's credentials in " + blocked + "/sub"),
    ("no runtime folder", no_runtime + ["-Port=%d" % free_port()], {}, "XDG_RUNTIME_DIR is not set"),
    ("failed test login", [HUB, "-KelvaultUrl=http://127.0.0.1:1/x"], {}, "test mode"),
]
for name, args, extra, reason in cases:
    r = subprocess.run(args, capture_output=True, text=True, timeout=60, cwd="/", env=dict(os.environ, **extra))
    print(name, r.returncode != 0, reason in r.stderr, r.stderr if reason not in r.stderr else "")
)PY");
  EXPECT_EQ(out,
            "no port True True \nport 1024 True True \nport in use True True \nTLS without a certificate True True \n"
            "no credentials folder True True \n"
            "no runtime folder True True \nfailed test login True True \n");
}

// The lowest port allowed and its value with bits above the low 16: both
// listen on 127.0.0.1:1025 (skipped when another program holds that port).
TEST_F(HubProgramTest, PortTenTwentyFiveAndItsHighBits) {
  const std::string out = Run(R"PY(
probe = socket.socket()
try:
    probe.bind(("127.0.0.1", 1025))
    probe.close()
except OSError:
    print("busy")
    sys.exit(0)
for arg in ["-Port=1025", "-Port=66561"]:
    p = start([arg], 1025)
    print(arg, listening(1025))
    exit_hub(1025)
    print("exit", p.wait(timeout=60))
)PY");
  if (out == "busy\n") GTEST_SKIP() << "port 1025 is held by another program";
  EXPECT_EQ(out, "-Port=1025 ['127.0.0.1:1025']\nexit 0\n-Port=66561 ['127.0.0.1:1025']\nexit 0\n");
}

// Credentials: without them or with a wrong token, 407 with the challenge;
// with them, the forwarding's 502 (the target names no host); TRACE is echoed
// only with them; the file is 0600 and is gone after SIGTERM; another account
// cannot read it and gets 407, for TRACE too.
TEST_F(HubProgramTest, CredentialsFileAndTheChallenge) {
  platform::testing::ScopedTestUser other("hub");
  const std::string out = Run(R"PY(
port = free_port()
p = start(["-Port=%d" % port], port)
print(oct(os.stat(cred_path(port)).st_mode & 0o777))
for extra in ["", "Proxy-Authorization: Basic " + base64.b64encode(b"hub:" + b"0" * 64).decode() + "\r\n"]:
    print(ask(port, "GET /x HTTP/1.1\r\n" + extra + "\r\n").split(b"\r\n")[:2])
print(ask(port, "GET /x HTTP/1.1\r\n" + auth(port) + "\r\n", 97)[:22])
print("trace", ask(port, "TRACE / HTTP/1.1\r\nHost: x\r\n\r\n").split(b"\r\n")[0])
print("trace with them", ask(port, "TRACE / HTTP/1.1\r\n" + auth(port) + "\r\n", 15)[:15])
user = os.environ.get("OTHER_USER", "")
if user:
    r = subprocess.run(["runuser", "-u", user, "--", "cat", cred_path(port)], capture_output=True)
    print("other reads", r.returncode == 0)
    for method in ["GET", "TRACE"]:
        r = subprocess.run(["runuser", "-u", user, "--", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                            "-X", method, "-x", "http://127.0.0.1:%d" % port, "http://example.org/"],
                           capture_output=True, text=True)
        print("other gets", method, r.stdout)
p.send_signal(signal.SIGTERM)
print("sigterm", p.wait(timeout=60), os.path.exists(cred_path(port)))
)PY",
                              other.Available() ? "OTHER_USER=" + other.Name() : "");
  const std::string start =
      "0o600\n[b'HTTP/1.1 407 Proxy Authentication Required', b'Proxy-Authenticate: Basic realm=\"Meridock\"']\n"
      "[b'HTTP/1.1 407 Proxy Authentication Required', b'Proxy-Authenticate: Basic realm=\"Meridock\"']\n"
      "b'HTTP/1.1 502 Bad Gatew'\ntrace b'HTTP/1.1 407 Proxy Authentication Required'\n"
      "trace with them b'HTTP/1.1 200 OK'\n";
  EXPECT_EQ(out, start + (other.Available() ? "other reads False\nother gets GET 407\nother gets TRACE 407\n" : "") +
                     "sigterm 0 False\n");
}

// Another account opens as many connections to the hub as it can and sends
// nothing: it keeps only its share, the user's own request is answered
// meanwhile, and the connections it kept close at the header deadline
// (shortened to 4 s here) though no byte came on them.
TEST_F(HubProgramTest, AnotherAccountCannotLockTheUserOut) {
  platform::testing::ScopedTestUser other("share");
  if (!other.Available()) GTEST_SKIP() << "a second account needs root (useradd)";
  const std::string out = Run(R"PY(
port = free_port()
env = dict(os.environ, MERIDOCK_TEST_HEAD_DEADLINE_MS="4000")
p = start(["-Port=%d" % port], port, env, os.environ["SCRIPTED"])
HOLDER = """
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
start = time.monotonic()
for i in range(n):
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    except OSError:
        pass
def still_open():
    global held
    alive = []
    for s in held:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                continue
        except BlockingIOError:
            pass
        except OSError:
            continue
        alive.append(s)
    held = alive
    return len(held)
def wait(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
wait(lambda: still_open() <= SHARE, 10)
print("kept at most its share", still_open() <= SHARE, flush=True)
sys.stdin.readline()
wait(lambda: still_open() == 0, 20)
print("left", still_open(), "after the deadline", time.monotonic() - start > 3.9, flush=True)
""".replace("SHARE", "16")
h = subprocess.Popen(["runuser", "-u", os.environ["OTHER_USER"], "--", "python3", "-c", HOLDER, str(port), "300"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
print(h.stdout.readline().strip())
print("own", ask(port, "GET /x HTTP/1.1\r\n" + auth(port) + "\r\n", 22)[:22])
h.stdin.write("\n")
h.stdin.flush()
print(h.stdout.readline().strip())
h.wait(timeout=60)
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY",
                              "OTHER_USER=" + other.Name());
  EXPECT_EQ(out, "kept at most its share True\nown b'HTTP/1.1 502 Bad Gatew'\nleft 0 after the deadline True\nexit 0\n");
}

// A burst of 250 clients connects at once: the listen queue holds them all,
// so every connect completes before the kernel would send a lost SYN again
// (1 s), whatever the accept loop is doing, and each gets its answer.
TEST_F(HubProgramTest, ABurstOfConnectsIsQueuedWhole) {
  const std::string out = Run(R"PY(
import select
port = free_port()
p = start(["-Port=%d" % port], port)
out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True).stdout.split()
print("queue", int(out[2]) >= 250)
burst = []
for i in range(250):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    burst.append(s)
poller = select.poll()
for s in burst:
    poller.register(s, select.POLLOUT)
connected = set()
deadline = time.monotonic() + 0.9
while len(connected) < len(burst) and time.monotonic() < deadline:
    for fd, event in poller.poll(50):
        if event & select.POLLOUT:
            connected.add(fd)
            poller.unregister(fd)
print("connected", len(connected))
request = ("GET /VqHub/Nothing HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port + auth(port) + "\r\n").encode()
answers = []
for s in burst:
    s.setblocking(True)
    s.settimeout(60)
    s.sendall(request)
for s in burst:
    answers.append(read_all(s).split(b"\r\n")[0])
    s.close()
print("answered", answers.count(b"HTTP/1.1 404 Not Found"))
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out, "queue True\nconnected 250\nanswered 250\nexit 0\n");
}

// -MaxTime=3: the hub ends with code 0 some three seconds after its last
// connection.
TEST_F(HubProgramTest, EndsAtItsIdleLimit) {
  const std::string out = Run(R"PY(
port = free_port()
p = start(["-Port=%d" % port, "-MaxTime=3"], port)
ask(port, "GET /x HTTP/1.1\r\n" + auth(port) + "\r\n", 97)
t = time.monotonic()
code = p.wait(timeout=60)
print(code, 2.5 < time.monotonic() - t < 30, os.path.exists(cred_path(port)))
)PY");
  EXPECT_EQ(out, "0 True False\n");
}

// TLS on 127.0.0.1 only (openssl and curl as clients); a plain hub with a
// certificate tunnels CONNECT for clients holding the credentials.
TEST_F(HubProgramTest, TlsAndTheTunnel) {
  const std::string out = Run(R"PY(
self_signed()
port = free_port()
p = start(["-Port=%d" % port, "-TLS=1", "-CertPath=c.pem", "-KeyPath=k.pem"], port)
print("tls listening", listening(port) == ["127.0.0.1:%d" % port])
r = subprocess.run(["curl", "-s", "-m", "20", "--cacert", "c.pem", "-o", "/dev/null", "-w", "%{http_code}",
                    "-H", auth(port).strip(), "https://localhost:%d/x" % port], capture_output=True, text=True)
print("https", r.stdout)
r = subprocess.run(["curl", "-s", "-m", "20", "--cacert", "c.pem", "-H", auth(port).strip(),
                    "https://localhost:%d/VqHub/Exit" % port], capture_output=True, text=True)
print("tls exit", p.wait(timeout=60))
port = free_port()
p = start(["-Port=%d" % port, "-CertPath=c.pem", "-KeyPath=k.pem"], port)
proxy = ["-x", "http://127.0.0.1:%d" % port, "--cacert", "c.pem", "-o", "/dev/null", "-w", "%{http_connect} %{http_code}"]
for user in [[], ["--proxy-user", "hub:" + token(port)]]:
    r = subprocess.run(["curl", "-s", "-m", "20", "-p"] + proxy + user + ["https://localhost/x"],
                       capture_output=True, text=True)
    print("tunnel", r.stdout)
c = subprocess.Popen(["openssl", "s_client", "-quiet", "-tls1_2", "-CAfile", "c.pem", "-connect", "localhost:443",
                      "-proxy", "127.0.0.1:%d" % port, "-proxy_user", "hub", "-proxy_pass", "pass:" + token(port)],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
c.stdin.write(b"GET /x HTTP/1.1\r\n\r\n")
c.stdin.flush()
print("s_client", c.stdout.readline().decode().strip())
c.kill()
c.wait()
exit_hub(port)
print("plain exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "tls listening True\nhttps 502\ntls exit 0\ntunnel 407 000\ntunnel 200 502\n"
            "s_client HTTP/1.1 502 Bad Gateway\nplain exit 0\n");
}

// The TLS server and the tunnel agree only to forward-secret AEAD suites
// (ECDHE with AES-GCM or ChaCha20), with an RSA certificate too: openssl
// s_client offering one other suite fails its handshake.
TEST_F(HubProgramTest, ForwardSecretSuitesOnly) {
  const std::string out = Run(R"PY(
self_signed("rsa")
suites = ["AES128-SHA", "AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-GCM-SHA384",
          "ECDHE-RSA-CHACHA20-POLY1305"]
def agreed(extra):
    ok = []
    for suite in suites:
        r = subprocess.run(["openssl", "s_client", "-brief", "-tls1_2", "-cipher", suite, "-CAfile", "c.pem"] + extra,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if r.returncode == 0:
            ok.append(suite)
    return ok
port = free_port()
p = start(["-Port=%d" % port, "-TLS=1", "-CertPath=c.pem", "-KeyPath=k.pem"], port)
print("server", agreed(["-connect", "127.0.0.1:%d" % port]))
subprocess.run(["curl", "-s", "-m", "20", "--cacert", "c.pem", "-H", auth(port).strip(),
                "https://localhost:%d/VqHub/Exit" % port], capture_output=True)
print("exit", p.wait(timeout=60))
port = free_port()
p = start(["-Port=%d" % port, "-CertPath=c.pem", "-KeyPath=k.pem"], port)
print("tunnel", agreed(["-connect", "localhost:443", "-proxy", "127.0.0.1:%d" % port, "-proxy_user", "hub",
                        "-proxy_pass", "pass:" + token(port)]))
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "server ['ECDHE-RSA-AES256-GCM-SHA384', 'ECDHE-RSA-CHACHA20-POLY1305']\nexit 0\n"
            "tunnel ['ECDHE-RSA-AES256-GCM-SHA384', 'ECDHE-RSA-CHACHA20-POLY1305']\nexit 0\n");
}

// As a watched child ("ZYLCommunicationHub" is "1"): the parent's exit
// request is answered and the hub ends with 0; when the parent is killed the
// hub ends too. Both ends remove the credentials file.
TEST_F(HubProgramTest, WatchedChild) {
  const std::string out = Run(R"PY(
import struct
def frame(ident, text):
    t = text.encode() + b"\0"
    body = struct.pack("<ii", ident, len(t)) + t
    return struct.pack("<i", len(body)) + body
env = dict(os.environ, ZYLCommunicationHub="1")
port, pport = free_port(), free_port()
p = start(["-Port=%d" % port, "--pport", str(pport), "--ppid", str(os.getpid())], port, env)
deadline = time.monotonic() + 30
while True:
    try:
        s = socket.create_connection(("127.0.0.1", pport), timeout=20)
        break
    except ConnectionError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.05)
s.sendall(frame(0, "{}"))
print("answered", len(s.recv(4)) == 4)
print("exit", p.wait(timeout=60), os.path.exists(cred_path(port)))

# A parent that is killed: a second Python starts the hub and waits.
port, pport = free_port(), free_port()
parent = subprocess.Popen([sys.executable, "-c", """
import os, subprocess, sys, time
p = subprocess.Popen([sys.argv[1], "-Port=" + sys.argv[2], "--pport", sys.argv[3], "--ppid", str(os.getpid())])
print(p.pid, flush=True)
time.sleep(600)
""", HUB, str(port), str(pport)], stdout=subprocess.PIPE, env=env, text=True)
hub = int(parent.stdout.readline())
deadline = time.monotonic() + 30
while not os.path.exists(cred_path(port)) and time.monotonic() < deadline:
    time.sleep(0.02)
parent.kill()
parent.wait()
t = time.monotonic()
def alive(pid):
    try:
        return open("/proc/%d/stat" % pid).read().split(")")[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
while alive(hub) and time.monotonic() - t < 30:
    time.sleep(0.02)
print("parent killed", not alive(hub), os.path.exists(cred_path(port)))
sys.stderr.write("ended %.2f s after its parent\n" % (time.monotonic() - t))
)PY");
  EXPECT_NE(out.find("answered True\nexit 0 False\nparent killed True False\n"), std::string::npos) << out;
}

// Load: 200 idle connections and 50 that stall within their header; a fresh
// authenticated curl is answered, the thread count stays near the cap of 256,
// one connection past the cap is closed at once, and the stalled ones are
// closed at the 10 s header deadline. (Long: the deadline itself is 10 s.)
// The test mode, with the scripted login and a Python upstream: a login that
// answers 2 ends the program with 2 and no role selection; with
// "KelvaultTestSelectRole" the role is selected, the URL fetched, and the
// exit code is the last read's result.
TEST_F(HubProgramTest, TestModeLogsInSelectsTheRoleAndFetches) {
  const std::string out = Run(R"PY(
import http.server, threading
seen = []
class Upstream(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        seen.append(self.path)
        self.send_response(200)
        self.send_header("Content-Length", "5")
        self.end_headers()
        self.wfile.write(b"hello")
    def log_message(self, *args):
        pass
upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
threading.Thread(target=upstream.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d/app" % upstream.server_address[1]
record = os.path.abspath("record.txt")
for status, select in [("2", True), ("0", False), ("0", True)]:
    env = dict(os.environ, MERIDOCK_TEST_LOGIN_STATUS=status, MERIDOCK_TEST_LOGIN_RECORD=record)
    args = [os.environ["SCRIPTED"], "-KelvaultUrl=" + url] + (["-KelvaultTestSelectRole"] if select else [])
    code = subprocess.run(args, env=env, capture_output=True, timeout=120).returncode
    recorded = open(record).read().replace(url, "URL") if os.path.exists(record) else ""
    # After a fetch the code is the last read's, whatever the client gives
    # at the body's end; it is no failure.
    print(status, select, code if not seen else code >= 0, repr(recorded), seen)
    if os.path.exists(record):
        os.remove(record)
    seen.clear()
)PY");
  EXPECT_EQ(out,
            "2 True 2 'LoginLattix URL - -\\n' []\n0 False 0 'LoginLattix URL - -\\n' []\n"
            "0 True True 'LoginLattix URL - -\\nSetSecurityContext URL 1\\n' ['/app']\n");
}

class LongHubProgramTest : public HubProgramTest {};
TEST_F(LongHubProgramTest, TwoHundredIdleAndFiftyStalledConnections) {
  const std::string out = Run(R"PY(
port = free_port()
p = start(["-Port=%d" % port], port)
a = auth(port)
def fresh():
    r = subprocess.run(["curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}", "-H", a.strip(),
                        "http://127.0.0.1:%d/x" % port], capture_output=True, text=True)
    return r.stdout
def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=60)
def served(s):
    s.sendall(("GET /x HTTP/1.1\r\n" + a + "\r\n").encode())
    return s.recv(100).startswith(b"HTTP/1.1 502")
idle = [connect() for i in range(200)]
stalled = []
for i in range(50):
    s = connect()
    s.sendall(b"GET /x HTTP/1.1\r\nHost: x\r\n")
    stalled.append((s, time.monotonic()))
print("fresh", fresh())
# The fresh request's place is given back when its connection's thread
# ends, after the hub has closed its socket (and maybe after curl has its
# answer): the six below fill the cap only once it is free. The hub's side
# of its connection is gone first, then a moment is left for the thread.
def held():
    out = subprocess.run(["ss", "-Htn", "state", "established", "state", "close-wait", "sport = :%d" % port],
                         capture_output=True, text=True).stdout
    return len(out.splitlines())
deadline = time.monotonic() + 30
while held() > 250 and time.monotonic() < deadline:
    time.sleep(0.02)
time.sleep(0.5)
more = [connect() for i in range(6)]
# The connections' threads stay at the cap; beside them run the HTTP layer's
# sixteen engine threads (started with the layer, at fresh's forwarding) and
# a few of the hub's own.
threads = int([l for l in open("/proc/%d/status" % p.pid) if l.startswith("Threads:")][0].split()[1])
print("threads near the cap", threads <= 256 + 16 + 16)
if threads > 256 + 16 + 16:
    print("threads", threads)
extra = connect()
t = time.monotonic()
print("past the cap closed", read_all(extra) == b"" and time.monotonic() - t < 5)
# Served after the one past the cap: a forwarding that fails closes its
# connection, which would free a place.
print("last served", served(more[-1]))
ends = []
for s, sent in stalled:
    read_all(s)
    ends.append(time.monotonic() - sent)
print("stalled closed at the deadline", min(ends) > 9.0, max(ends) < 60)
print("fresh", fresh())
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  EXPECT_NE(out.find("fresh 502\nthreads near the cap True\npast the cap closed True\nlast served True\n"
                     "stalled closed at the deadline True True\nfresh 502\nexit 0\n"),
            std::string::npos)
      << out;
}

}  // namespace
