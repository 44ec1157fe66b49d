// The real road: the real root daemon, in its console mode, serving a user
// session that logind's own files describe (tools/user-session.sh: session
// 7000 at seat0 on display :7099, with an X server when Xvfb is installed),
// starts the real Tessmire of that user when a BindSession names the session
// on its global pipe, and drives it over the user's pipe. The display is one
// that xvfb-run never picks (it counts from :99): X clients try the abstract
// socket of the display's number first, which every mount namespace shares.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backbone/backbone_test_support.h"
#include "launcher/functions/session_daemon_test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kStandIns = std::string(TEST_SOURCE_DIR) + "/backbone/tessmire_standins.py";
const std::string kClient = std::string(TEST_SOURCE_DIR) + "/backbone/backbone_client.py";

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

}  // namespace
