// The real road: the real root daemon, in its console mode, serving a user
// session that logind's own files describe (tools/user-session.sh: session
// 7000 at seat0 on display :7099, with an X server when Xvfb is installed),
// starts the real Tessmire of that user when a BindSession names the session
// on its global pipe, and drives it over the user's pipe. The display is one
// that xvfb-run never picks (it counts from :99): X clients try the abstract
// socket of the display's number first, which every mount namespace shares.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "backbone/backbone_test_support.h"
#include "launcher/functions/session_daemon_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kStandIns = std::string(TEST_SOURCE_DIR) + "/backbone/tessmire_standins.py";
const std::string kClient = std::string(TEST_SOURCE_DIR) + "/backbone/backbone_client.py";

// The platform's stand-in for the hub's forwarding: HTTPS on a free loopback
// port with a certificate of its own (for localhost), written to c.pem in its
// script's folder; its port goes to the file "port" once it listens, and each
// request it receives is appended to "seen" as "METHOD PATH" before its
// answer "forwarded PATH".
constexpr char kUpstream[] = R"PY(
import http.server, os, ssl, subprocess
os.chdir(os.path.dirname(os.path.abspath(__file__)))
subprocess.run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
               "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout k.pem -out c.pem",
               shell=True, capture_output=True, check=True)
os.chmod("c.pem", 0o644)
class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_GET(self):
        with open("seen", "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
        body = ("forwarded " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain("c.pem", "k.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
with open("port.new", "w") as f:
    f.write(str(server.server_address[1]))
os.rename("port.new", "port")
server.serve_forever()
)PY";

class TessmireSession : public function_test::SessionDaemonTest {
 protected:
  void SetUp() override {
    function_test::SessionDaemonTest::SetUp();
    if (IsSkipped()) return;
    backbone_test::UseRealHelper(bin_);
    launcher_ = {"bash", std::string(TEST_SOURCE_DIR) + "/tools/user-session.sh", "--user", UserName(), "--other",
                 OtherName(), "--session", "7000", "--display", ":7099"};
    xvfb_ = std::system("command -v Xvfb >/dev/null 2>&1") == 0;
    if (xvfb_) launcher_.push_back("--xvfb");
    launcher_.push_back("--");
    uid_ = std::to_string(UidOf(UserName()));
  }

  // Writes a BindSession for session 7000 of the user to the daemon's global
  // pipe, as root, and waits for the helper the daemon starts; its pid.
  std::string BindAndFindHelper() {
    const std::string pipes = InSession("ls /run/Quorvane");
    const std::string name =
        pipes.find("TVX_launcher_pipe") != std::string::npos ? "TVX_launcher_pipe" : "zyl_launcher_pipe";
    const std::string message = "{\"msgType\": 1, \"payload\": {\"session\": {\"user_name\": \"" + UserName() +
                                "\", \"session_id\": \"7000\"}}}";
    const std::string sent = InSession("/usr/bin/python3 " + kStandIns + " send /run/Quorvane/" + name + " " +
                                       http_test::Quote(message) + " && echo sent");
    EXPECT_EQ(sent, "sent\n") << pipes;
    std::string pid;
    http_test::WaitUntil([&] {
      pid = http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run' | head -n 1");
      return !pid.empty();
    });
    if (!pid.empty() && pid.back() == '\n') pid.pop_back();
    // Serving once its pipe is there.
    if (!pid.empty() &&
        !http_test::WaitUntil([&] { return HelperPipe().find("/userExt_") != std::string::npos || Gone(pid); })) {
      return "";
    }
    return pid;
  }

  std::string HelperPipe() const {
    std::string pipe = InSession("ls /run/user/" + uid_ + "/Quorvane | grep '^userExt_[0-9_]*$'");
    if (!pipe.empty() && pipe.back() == '\n') pipe.pop_back();
    return "/run/user/" + uid_ + "/Quorvane/" + pipe;
  }

  // Ended: no such process, or one that only waits for its parent (the
  // daemon) to collect its exit status.
  static bool Gone(const std::string& pid) {
    const std::string state = http_test::Output("ps -o stat= -p " + pid);
    return state.empty() || state[0] == 'Z';
  }

  bool xvfb_ = false;
  std::string uid_;
};

TEST_F(TessmireSession, TheDaemonStartsTheRealHelperInTheSessionAndItsStopEndsIt) {
  Start();
  const std::string pid = BindAndFindHelper();
  ASSERT_FALSE(pid.empty()) << LogText();
  // The daemon found logind's session 7000 of that user.
  EXPECT_TRUE(Logged("session<7000|" + UserName() + ">")) << LogText();
  // The helper is the user's process, with the session's display and id.
  EXPECT_EQ(http_test::Output("ps -o uid= -p " + pid + " | tr -d ' '"), uid_ + "\n");
  const std::string environment = http_test::Output("tr '\\0' '\\n' < /proc/" + pid + "/environ");
  EXPECT_NE(environment.find("\nDISPLAY=:7099\n"), std::string::npos) << environment;
  EXPECT_NE(environment.find("\nXDG_SESSION_ID=7000\n"), std::string::npos) << environment;
  EXPECT_NE(environment.find("XDG_RUNTIME_DIR=/run/user/" + uid_ + "\n"), std::string::npos) << environment;
  if (xvfb_) {
    EXPECT_EQ(InSession("test -S /tmp/.X11-unix/X7099 && echo x"), "x\n");
    // The session's X server wants the session's cookie: the helper, and so
    // what it starts, carries the session's XAUTHORITY and opens the display
    // with it; a client without it is refused.
    const std::string cookie = "/run/user/" + uid_ + "/Xauthority";
    EXPECT_NE(environment.find("\nXAUTHORITY=" + cookie + "\n"), std::string::npos) << environment;
    EXPECT_EQ(InSession("env -i DISPLAY=:7099 XAUTHORITY=" + cookie + " xdpyinfo >/dev/null 2>&1 && echo opened"),
              "opened\n");
    EXPECT_EQ(InSession("env -i DISPLAY=:7099 XAUTHORITY=/nonexistent xdpyinfo >/dev/null 2>&1 || echo refused"),
              "refused\n");
  }
  // Its pipe belongs to the user, mode 0600; another account gets nothing.
  const std::string pipe = HelperPipe();
  EXPECT_EQ(InSession("stat -c '%u %a' " + http_test::Quote(pipe)), uid_ + " 600\n");
  EXPECT_NE(AsAccount("nobody", "/usr/bin/python3 " + kClient + " " + http_test::Quote(pipe) + " stop"), "rc=0\n");
  EXPECT_FALSE(Gone(pid));
  // Its log lies in the user's own state folder.
  EXPECT_EQ(InSession("stat -c '%u %a' " + http_test::Quote(user_->Home() + "/.local/state/Quorvane/Orvalon")),
            uid_ + " 700\n");
  // Stopping the daemon ends the helper.
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(), 0);
  EXPECT_TRUE(http_test::WaitUntil([&] { return Gone(pid); }));
}

TEST_F(TessmireSession, ItsSessionClosingEndsTheHelperAndTellsTheDaemon) {
  Start();
  const std::string pid = BindAndFindHelper();
  ASSERT_FALSE(pid.empty()) << LogText();
  // logind marks the session "closing".
  EXPECT_EQ(InSession("sed -i 's/^STATE=active$/STATE=closing/' /run/systemd/sessions/7000 && echo closing"),
            "closing\n");
  EXPECT_TRUE(http_test::WaitUntil([&] { return Gone(pid); })) << LogText();
  EXPECT_TRUE(http_test::WaitUntil([&] {
    return Logged("[SharedData::SessionClosing] Asking to stop the UserExtension binded to this session ID: session<7000|" +
                  UserName() + ">");
  })) << LogText();
}

TEST_F(TessmireSession, ItsSessionVanishingEndsTheHelperWithSessionClosing) {
  Start();
  const std::string pid = BindAndFindHelper();
  ASSERT_FALSE(pid.empty()) << LogText();
  // logind forgets the session: its file goes.
  EXPECT_EQ(InSession("rm /run/systemd/sessions/7000 && echo gone"), "gone\n");
  EXPECT_TRUE(http_test::WaitUntil([&] { return Gone(pid); })) << LogText();
  // The message names the session the helper was started in.
  EXPECT_TRUE(http_test::WaitUntil([&] {
    return Logged("[SharedData::ProcessMessage] Content: {\"msgType\": 2, \"payload\": {\"session\": {\"user_name\": \"" +
                  UserName() + "\", \"session_id\": \"7000\"}}}");
  })) << LogText();
}

// The hub's start is the service's setting on the daemon's road: the daemon
// started with "ZYLCommunicationHub" set to 1 gives it to the helper it
// starts, which starts Meridock as its watched child; a native client of the
// user, holding the hub's credentials, has its request forwarded to the
// platform's stand-in.
TEST_F(TessmireSession, TheServicesHubSettingMakesTheHelperStartTheHubThatForwards) {
  SKIP_WITHOUT_TEST_SEAMS();
  // The stand-in's certificate is trusted by the helper, and so by the hub
  // it starts, through the test file beside the helper.
  const std::string upstream = root_ + "/upstream";
  fs::create_directories(upstream);
  fs::permissions(upstream, fs::perms(0755));
  core_testing::WriteFile(upstream + "/upstream.py", kUpstream);
  platform::testing::StartedProgram platform({"/usr/bin/python3", upstream + "/upstream.py"}, {},
                                             upstream + "/out", upstream + "/out");
  ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(upstream + "/port") || platform.Ended(); }));
  ASSERT_TRUE(fs::exists(upstream + "/port")) << core_testing::ReadFile(upstream + "/out");
  const std::string upstreamPort = core_testing::ReadFile(upstream + "/port");
  core_testing::WriteFile(bin_ + "/Tessmire.env", "ZYLLD_HTTP_CA_FILE=" + upstream + "/c.pem\n");
  fs::permissions(bin_ + "/Tessmire.env", fs::perms(0644));
  platform::testing::LinkOrCopyProgram(MERIDOCK_BINARY, bin_ + "/Meridock");

  environment_["ZYLCommunicationHub"] = "1";
  Start();
  const std::string helper = BindAndFindHelper();
  ASSERT_FALSE(helper.empty()) << LogText();
  // The helper's hub: the user's process, the helper's child, on the port
  // its credentials file names.
  const std::string runtime = "/run/user/" + uid_ + "/Quorvane";
  std::string credentials;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       credentials.empty() && !Gone(helper) && std::chrono::steady_clock::now() < deadline;) {
    credentials = InSession("ls " + runtime + " | grep '^meridock-[0-9]*[.]cred$'");
  }
  ASSERT_FALSE(credentials.empty()) << LogText() << InSession("ls -l " + runtime);
  credentials = runtime + "/" + credentials.substr(0, credentials.find('\n'));
  std::string hub = InSession("sed -n 's/^pid=//p' " + credentials);
  if (!hub.empty() && hub.back() == '\n') hub.pop_back();
  ASSERT_FALSE(hub.empty());
  EXPECT_EQ(http_test::Output("ps -o uid=,ppid= -p " + hub + " | tr -s ' '"), " " + uid_ + " " + helper + "\n");
  EXPECT_NE(http_test::Output("tr '\\0' ' ' < /proc/" + hub + "/cmdline")
                .find(" -LoginWithUI --pport "),
            std::string::npos);

  // A native client of the user's, through the hub.
  const std::string client = "f=" + credentials +
                             "; curl -s -w '\\n' -m 30 -x http://127.0.0.1:$(sed -n 's/^port=//p' $f)"
                             " --proxy-user hub:$(sed -n 's/^token=//p' $f) http://localhost:" +
                             upstreamPort + "/through-the-hub";
  EXPECT_EQ(AsAccount(UserName(), client), "forwarded /through-the-hub\nrc=0\n") << LogText();
  EXPECT_EQ(core_testing::ReadFile(upstream + "/seen"), "GET /through-the-hub\n");
  platform.Signal(SIGKILL);
  platform.Wait();
}

// A second start of the daemon (a second "run", a mistaken "Orvalon --help")
// while one runs: it finds the running one before it touches anything, and
// ends with its own status and message. The running daemon's strongbox
// entry, its temporary file and the user's helper it started are all still
// there, and it still answers.
TEST_F(TessmireSession, ASecondStartEndsAtOnceAndLeavesTheRunningDaemonsWorkAlone) {
  Start();
  const std::string pid = BindAndFindHelper();
  ASSERT_FALSE(pid.empty()) << LogText();
  const std::string entry = bin_ + "/DataSafe/1f2e3d4c/medium.zip";
  fs::create_directories(bin_ + "/DataSafe/1f2e3d4c");
  core_testing::WriteFile(entry, "medium");
  const std::string temporary = root_ + "/data/Quorvane/Orvalon/InternalData/Temp/download.part";
  fs::create_directories(root_ + "/data/Quorvane/Orvalon/InternalData/Temp");
  core_testing::WriteFile(temporary, "part");

  const std::string second = InSession(
      "env -i PATH=/usr/bin:/bin LANG=C.UTF-8 ASAN_OPTIONS=detect_leaks=0 " + http_test::Quote(bin_ + "/Orvalon") +
      " --help >" + http_test::Quote(root_ + "/second.out") + " 2>" + http_test::Quote(root_ + "/second.err") +
      "; echo rc=$?");
  const std::string err = core_testing::ReadFile(root_ + "/second.err");
  EXPECT_EQ(second, "rc=11\n") << err << core_testing::ReadFile(root_ + "/second.out");
  EXPECT_NE(err.find("Another daemon already runs"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(temporary));
  EXPECT_FALSE(Gone(pid));
  EXPECT_FALSE(Logged("Killed leftover")) << LogText();
  EXPECT_EQ(http_test::Output("curl -s -o /dev/null -w '%{http_code}' -m 30 -X POST " + Url("getVersion")), "200");
  // The helper still serves its pipe for the running daemon.
  EXPECT_EQ(AsAccount(UserName(), "test -S " + http_test::Quote(HelperPipe()) + " && echo serving"),
            "serving\nrc=0\n");
}

}  // namespace
