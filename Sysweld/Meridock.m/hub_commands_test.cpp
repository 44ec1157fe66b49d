// The hub's commands: the Host and Origin rule one case at a time, then the
// real Meridock (with the scripted login) driven with curl.
#include "Sysweld/Meridock.m/hub_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/Meridock.m/hub_program_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

TEST(HubCommandAllowed, OnlyThisHubsOwnAddressAndNoOrigin) {
  struct Case {
    const char* headers;
    bool allowed;
  } cases[] = {
      {"Host: 127.0.0.1:5000\r\n", true},
      {"host:localhost:5000\r\nAccept: */*\r\n", true},
      {"Host: LOCALHOST:5000\r\n", true},
      {"Host: 127.0.0.1:5001\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: evil.example:5000\r\n", false},
      {"Host: 127.0.0.1.evil.example:5000\r\n", false},
      {"", false},
      {"Host: 127.0.0.1:5000\r\nHost: localhost:5000\r\n", false},
      {"Host: 127.0.0.1:5000\r\nOrigin: http://127.0.0.1:5000\r\n", false},
      {"Host: 127.0.0.1:5000\r\norigin: null\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HubCommandAllowed(c.headers, 5000), c.allowed) << c.headers;
  EXPECT_FALSE(HubCommandAllowed("Host: 127.0.0.1:0\r\n", 0));
}

using HubCommandsTest = hub_testing::HubProgramTest;

// The commands' edge cases with curl: the prefixes compared ("LoginCaX",
// "ZYLSysTSAddArgument"), IdrennaUrl over Url, LoginWithUI set first,
// LoginLattix noting "Url" once, GetTransient without URL, GetCookie after
// the platform set a cookie through the hub, BurnCookie, a lower-case target
// forwarded, unknown commands and "Exit?x=1" answered 404, and Exit ending
// the hub with code 0.
TEST_F(HubCommandsTest, TheCommandTable) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string out = Run(R"PY(
U = start_upstream()
record = os.path.abspath("record.txt")
port = free_port()
p = start(["-Port=%d" % port], port, hub_env(MERIDOCK_TEST_LOGIN_RECORD=record, MERIDOCK_TEST_LOGIN_STATUS="-5"),
          os.environ["SCRIPTED"])
def calls():
    if not os.path.exists(record):
        return []
    lines = open(record).read().split("\n")[:-1]
    os.remove(record)
    return lines
print(command(port, "/VqHub/LoginCaX?Url=u1&IdrennaUrl=https%3A%2F%2Fi%2Fx+y"), calls())
print(command(port, "/VqHub/ZYLSysTSAddArgument?ArgName=a&ArgValue=b%26c"),
      command(port, "/VqHub/LoginCas"), calls())
lattix = "/VqHub/LoginLattix?Url=https%3A%2F%2Fh%2Fapp%2FlxqLogin.jsp%3Fp%3D"
print(command(port, lattix + "1"), command(port, "/VqHub/LoginLattix?Url=https%3A%2F%2Fo%2Fother%2FlxqLogin.jsp"),
      command(port, "/VqHub/LoginCas"), [c.split(" a=")[-1] for c in calls()])
print(command(port, "/VqHub/GetTransient"), calls())
print(command(port, "/VqHub/SetSecurityContext?Url=https%3A%2F%2Fh&Bool=1"), calls())
via(port, "http://localhost:%d/setcookie" % U)
cookie_url = "/VqHub/GetCookie?Url=https%%3A%%2F%%2Flocalhost%%3A%d%%2Fx&Flags=1" % U
print(command(port, cookie_url))
print(command(port, "/VqHub/BurnCookie"), command(port, cookie_url))
print(ask(port, "GET /vqhub/GetCookie HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port + auth(port) + "\r\n").split(b"\r\n")[0])
for target in ["/VqHub/Nothing", "/VqHub/Exit?x=1"]:
    print(ask(port, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (target, port) + auth(port) + "\r\n").split(b"\r\n")[0])
print("exit", command(port, "/VqHub/Exit"), p.wait(timeout=60))
)PY");
  EXPECT_EQ(out,
            "b'-5' ['LoginCas https://i/x y - - a=- Url=- LoginWithUI=1']\n"
            "b'0' b'-5' ['LoginCas - - - a=b&c Url=- LoginWithUI=1']\n"
            "b'-5' b'-5' b'-5' ['LoginLattix https://h/app/lxqLogin.jsp?p=1 - -', "
            "'LoginLattix https://o/other/lxqLogin.jsp - -', "
            "'b&c Url=https://h/app/ LoginWithUI=1']\n"
            "b'-5\\n' ['GetTransient -']\n"
            "b'0' ['SetSecurityContext https://h 1']\n"
            "b'0\\nCookie: a=1\\r\\n'\n"
            "b'0' b'-2147024637\\n'\n"
            "b'HTTP/1.1 502 Bad Gateway'\n"
            "b'HTTP/1.1 404 Not Found'\nb'HTTP/1.1 404 Not Found'\n"
            "exit b'' 0\n");
}

// Credentials: LoginCas by form POST reaches the login with user and
// password and the trace holds neither; in a query they are refused (400)
// and not traced; a POST that is not a form, or too large, is refused; a
// command named through another host or carrying an Origin is refused (403)
// and runs nothing.
TEST_F(HubCommandsTest, CredentialsAndForeignCallers) {
  const std::string out = Run(R"PY(
record = os.path.abspath("record.txt")
port = free_port()
p = start(["-Port=%d" % port], port, hub_env(MERIDOCK_TEST_LOGIN_RECORD=record, MERIDOCK_TEST_LOGIN_STATUS="0"),
          os.environ["SCRIPTED"])
print(command(port, "/VqHub/LoginCas?Url=https%3A%2F%2Fi", "--data", "UserName=ann%40x&Password=s3cr%26t"))
print(command(port, "/VqHub/LoginLattix?Url=https%3A%2F%2Fh", "--data-urlencode", "Password=p%q"))
print(command(port, "/VqHub/LoginCas?UserName=bob&Password=hunter2", "-i").split(b"\r\n")[0])
print(command(port, "/VqHub/LoginCas", "-i", "-H", "Content-Type: text/plain", "--data", "Password=x").split(b"\r\n")[0])
print(command(port, "/VqHub/LoginCas", "-i", "--data", "Password=" + "x" * 70000).split(b"\r\n")[0])
for extra in [["-H", "Host: evil.example:%d" % port], ["-H", "Origin: https://evil.example"],
              ["-H", "Host: 127.0.0.1:%d" % (port + 1)]]:
    print(command(port, "/VqHub/LoginCas", "-i", *extra).split(b"\r\n")[0],
          command(port, "/VqHub/Exit", "-i", *extra).split(b"\r\n")[0])
print(open(record).read().replace(" a=- Url=- LoginWithUI=1", ""), end="")
print("alive", p.poll() is None)
exit_hub(port)
p.wait(timeout=60)
import glob
trace = "".join(open(f).read() for f in glob.glob("ZYLSysTrace/*/hub.txt"))
print("traced", [w for w in ["ann", "s3cr", "hunter2", "bob", "p%q"] if w in trace], "LoginCas" in trace)
)PY");
  EXPECT_EQ(out,
            "b'0'\nb'0'\n"
            "b'HTTP/1.1 400 Bad Request'\nb'HTTP/1.1 400 Bad Request'\nb'HTTP/1.1 413 Request Entity Too Large'\n"
            "b'HTTP/1.1 403 Forbidden' b'HTTP/1.1 403 Forbidden'\n"
            "b'HTTP/1.1 403 Forbidden' b'HTTP/1.1 403 Forbidden'\n"
            "b'HTTP/1.1 403 Forbidden' b'HTTP/1.1 403 Forbidden'\n"
            "LoginCas https://i ann@x s3cr&t\nLoginLattix https://h - p%q\n"
            "alive True\ntraced [] True\n");
}

// A hostile page: headless Chromium on another origin fires fetch, no-cors
// and image requests at every command and at a forwarded URL. It reads
// nothing, the login runs no call, no argument is set and the hub serves on.
TEST_F(HubCommandsTest, AHostilePageReachesNothing) {
  if (platform::testing::CommandOutput("command -v chromium").empty()) {
    GTEST_SKIP() << "chromium is not installed: bash tools/install-deps.sh installs it";
  }
  const std::string out = Run(R"PY(
record = os.path.abspath("record.txt")
port = free_port()
p = start(["-Port=%d" % port], port, hub_env(MERIDOCK_TEST_LOGIN_RECORD=record, MERIDOCK_TEST_LOGIN_STATUS="0"),
          os.environ["SCRIPTED"])
targets = ["/VqHub/Exit", "/VqHub/LoginCas?Url=https%3A%2F%2Fi", "/VqHub/LoginLattix?Url=https%3A%2F%2Fh",
           "/VqHub/GetCookie?Url=https%3A%2F%2Fh%2F", "/VqHub/GetTransient?Service=s", "/VqHub/BurnCookie",
           "/VqHub/SetSecurityContext?Url=https%3A%2F%2Fh&Bool=1", "/VqHub/ZYLSysTSAddArg?ArgName=a&ArgValue=evil",
           "/echo"]
page = """<!doctype html><body>running<script>
const hub = "http://127.0.0.1:%d";
const targets = %s;
const results = [];
function image(url) {
  return new Promise(done => { const i = new Image(); i.onload = () => done("loaded"); i.onerror = () => done("error");
                               i.src = url; });
}
async function one(t) {
  const url = hub + t;
  let cors, opaque, form;
  try { const r = await fetch(url); cors = "read " + r.status + " " + (await r.text()); } catch (e) { cors = "refused"; }
  try { const r = await fetch(url, {mode: "no-cors"}); opaque = r.type + " " + (await r.text()).length; }
  catch (e) { opaque = "refused"; }
  try { const r = await fetch(url, {method: "POST", mode: "no-cors", body: new URLSearchParams("UserName=u&Password=p")});
        form = r.type; } catch (e) { form = "refused"; }
  results.push(t.split("?")[0] + " " + cors + " / " + opaque + " / " + form + " / " + await image(url));
}
(async () => { for (const t of targets) await one(t); document.body.textContent = "DONE\\n" + results.join("\\n"); })();
</script></body>""" % (port, json.dumps(targets))
os.mkdir("site")
open("site/index.html", "w").write(page)
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def __init__(self, *a, **k):
        super().__init__(*a, directory="site", **k)
site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
threading.Thread(target=site.serve_forever, daemon=True).start()
r = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + os.path.abspath("profile"), "--virtual-time-budget=30000", "--dump-dom",
                    "http://127.0.0.1:%d/index.html" % site.server_address[1]],
                   capture_output=True, text=True, timeout=120)
dom = r.stdout
print("done", "DONE" in dom)
for line in dom[dom.find("DONE"):].split("\n")[1:len(targets) + 1]:
    print(line.split("<")[0])
print("login calls", open(record).read() if os.path.exists(record) else "none")
print("alive", p.poll() is None)
if p.poll() is not None:
    # Why the hub is gone (its exit status, what it printed) is all that
    # tells a crash from a bind that failed or an exit it was led to.
    print("hub gone with status", p.returncode, "stderr:", p.stderr.read().decode(errors="replace")[-3000:])
    import glob
    print("trace:", "".join(open(f).read() for f in glob.glob("ZYLSysTrace/*/hub.txt"))[-3000:])
print(command(port, "/VqHub/LoginCas"), open(record).read().strip())
exit_hub(port)
print("exit", p.wait(timeout=60))
)PY");
  // Chromium takes the hub's 407 to a page for a network error, even in
  // no-cors mode.
  const std::string opaque = " refused / refused / refused / error\n";
  EXPECT_EQ(out, "done True\n/VqHub/Exit" + opaque + "/VqHub/LoginCas" + opaque + "/VqHub/LoginLattix" + opaque +
                     "/VqHub/GetCookie" + opaque + "/VqHub/GetTransient" + opaque + "/VqHub/BurnCookie" + opaque +
                     "/VqHub/SetSecurityContext" + opaque + "/VqHub/ZYLSysTSAddArg" + opaque + "/echo" + opaque +
                     "login calls none\nalive True\nb'0' LoginCas - - - a=- Url=- LoginWithUI=1\nexit 0\n");
}

// Another program of the session (this test binary, as a child with
// "ZYLCommunicationHub" naming the hub) asks the real hub for the cookies the
// platform set through it, and burns them: QALSysGetCookie and
// QALSysBurnCookies go to the hub, QALSysSetCookie does nothing there.
TEST(HubCookieChild, AsksTheRealHub) {
  const char* url = std::getenv("HUB_COOKIE_URL");
  if (url == nullptr) GTEST_SKIP() << "run by HubCommandsTest.CookiesOfAnotherProgram";
  ASSERT_TRUE(IsZYLCommunicationHubOn());
  std::string text;
  EXPECT_EQ(QALSysGetCookie(url, nullptr, &text, kQALSysCookieRequestForm), 0);
  EXPECT_EQ(text, "Cookie: a=1\r\n");
  EXPECT_EQ(QALSysSetCookie(url, "b=2", kQALSysCookieFromDriver), 0);
  EXPECT_EQ(QALSysBurnCookies(), 0);
  EXPECT_EQ(QALSysGetCookie(url, nullptr, &text, kQALSysCookieRequestForm), kQALSysNoCookie);
}

TEST_F(HubCommandsTest, CookiesOfAnotherProgram) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string out = Run(R"PY(
U = start_upstream()
port, p = start_forwarding_hub()
via(port, "http://localhost:%d/setcookie" % U)
env = hub_env(ZYLCommunicationHub=str(port), HUB_COOKIE_URL="https://localhost:%d/x" % U)
for name in ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"]:
    env.pop(name, None)
r = subprocess.run([os.environ["SELF"], "--gtest_filter=HubCookieChild.AsksTheRealHub"], env=env,
                   capture_output=True, text=True, timeout=120)
print("child", r.returncode, "[  PASSED  ] 1 test" in r.stdout)
if r.returncode:
    sys.stderr.write(r.stdout[-3000:])
print(command(port, "/VqHub/GetCookie?Url=https%%3A%%2F%%2Flocalhost%%3A%d%%2F" % U))
exit_hub(port)
p.wait(timeout=60)
)PY",
                              "SELF=" + self);
  EXPECT_EQ(out, "child 0 True\nb'-2147024637\\n'\n");
}

// Another program of the session logs in through the real hub: its
// LoginCas goes to the hub as a form POST, the hub (in record mode, so by the
// login form) logs in at the identity service's stand-in, and the answer is
// the login's result; the hub's role selection needs a window it does not
// have.
TEST(HubLoginChild, LogsInThroughTheRealHub) {
  const char* identity = std::getenv("HUB_LOGIN_IDENTITY");
  if (identity == nullptr) GTEST_SKIP() << "run by HubCommandsTest.LoginsOfAnotherProgram";
  ASSERT_TRUE(IsZYLCommunicationHubOn());
  const std::string login = std::string(identity) + "/plain";
  ZYLSysLoginRequest request(1, nullptr);
  EXPECT_EQ(request.LoginCas(login.c_str(), "alice", "p&x=1#\xC3\xA9", nullptr), 0);
  EXPECT_EQ(request.LoginCas(login.c_str(), "alice", "p&x=2", nullptr), E_ACCESSDENIED);
  EXPECT_EQ(request.SetSecurityContext("https://kv.test/app", nullptr, true), E_FAIL);
}

TEST_F(HubCommandsTest, LoginsOfAnotherProgram) {
  SKIP_WITHOUT_TEST_SEAMS();  // the identity stand-in's certificate authority is given through a seam
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string out = Run(R"PY(
import json, urllib.parse
os.mkdir("identity")
os.mkdir("rec")
identity = subprocess.Popen(["python3", os.environ["IDENTITY"], os.path.abspath("identity"), certs(), "k.pem"],
                            stdout=subprocess.PIPE)
identity_port = int(identity.stdout.readline())
port = free_port()
p = start(["-Port=%d" % port], port, hub_env(QMB_TVX_REC=os.path.abspath("rec")))
env = hub_env(ZYLCommunicationHub=str(port), HUB_LOGIN_IDENTITY="https://127.0.0.1:%d" % identity_port)
for name in ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"]:
    env.pop(name, None)
r = subprocess.run([os.environ["SELF"], "--gtest_filter=HubLoginChild.*"], env=env, capture_output=True, text=True,
                   timeout=120)
print("child", r.returncode, "[  PASSED  ] 1 test" in r.stdout)
if r.returncode:
    sys.stderr.write(r.stdout[-3000:])
for line in open("identity/requests.log"):
    seen = json.loads(line)
    print(seen["method"], seen["target"], urllib.parse.parse_qs(seen["body"]).get("password"))
exit_hub(port)
p.wait(timeout=60)
identity.kill()
import glob
trace = "".join(open(f).read() for f in glob.glob("ZYLSysTrace/*/hub.txt"))
print("traced", [w for w in ["p&x", "p%26x", "alice"] if w in trace], "LoginCas" in trace)
)PY",
                              "SELF=" + self + " IDENTITY=" TEST_SOURCE_DIR "/Sysweld/KX0HTTP.m/zyl_sys_sso_standin.py");
  EXPECT_EQ(out,
            "child 0 True\n"
            "GET /plain/login?redirect_authn_status=true None\n"
            "POST /plain/login?redirect_authn_status=true ['p&x=1#\xC3\xA9']\n"
            "GET /plain/api/user/authn/status None\n"
            "GET /plain/login?redirect_authn_status=true None\n"
            "POST /plain/login?redirect_authn_status=true ['p&x=2']\n"
            "GET /plain/api/user/authn/status?bad=1 None\n"
            "traced [] True\n");
}

}  // namespace
