// The root daemon serving a real user session (session_daemon_test_support.h):
// the daemon finds the session through sd-login, starts its helper as the
// session's user and runs what the helper starts as that user.
#include "launcher/functions/session_daemon_test_support.h"

#include <string>

namespace {

using function_test::ReadFile;
using function_test::WriteMode;
namespace fs = std::filesystem;

class SessionDaemon : public function_test::SessionDaemonTest {};

TEST_F(SessionDaemon, TheHelperAndItsProgramsRunAsTheSessionsUser) {
  fs::create_directories(bin_ + "/CustomerScripts");
  const std::string record = Records() + "/who";
  WriteMode(bin_ + "/CustomerScripts/who.sh",
            "#!/bin/sh\necho \"$(id -u) $(id -un) $XDG_RUNTIME_DIR $DISPLAY\" > '" + record + "'\n",
            fs::perms(0755));
  Start();
  const function_test::Answer answer = Call("runScript", "{\"name\": \"who.sh\"}");
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  const std::string uid = std::to_string(UidOf(UserName()));
  EXPECT_EQ(ReadFile(record), uid + " " + UserName() + " /run/user/" + uid + " :0\n");
  // The daemon found logind's session 7 of that user.
  EXPECT_TRUE(Logged("session<7|" + UserName() + ">")) << LogText();
  // The helper is the user's process, its pipe in the user's runtime folder.
  const std::string helper = http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run'");
  EXPECT_FALSE(helper.empty());
  EXPECT_NE(InSession("ls -l /run/user/" + uid + "/Quorvane").find(UserName()), std::string::npos);
  // The second account is logged in nowhere and reads nothing of the first's.
  EXPECT_EQ(AsAccount(OtherName(), "ls /run/user/" + uid + " >/dev/null 2>&1"), "rc=2\n");
}

TEST_F(SessionDaemon, AScriptsHandOffFolderGoesWithTheWholeTreeLeftInIt) {
  fs::create_directories(bin_ + "/CustomerScripts");
  const std::string kept = root_ + "/kept";
  fs::create_directory(kept);
  function_test::WriteFile(kept + "/file", "root's file");
  const std::string record = Records() + "/folder";
  WriteMode(bin_ + "/CustomerScripts/tree.sh",
            "#!/bin/sh\nd=$(dirname \"$ZYLLauncherScriptOutputMessageFile\")\necho \"$d\" > '" + record +
                "'\nmkdir -p \"$d/sub/deeper\" && head -c 1048576 /dev/zero > \"$d/sub/deeper/big\" && "
                "ln -s '" + kept + "' \"$d/sub/deeper/up\"\n",
            fs::perms(0755));
  Start();
  const function_test::Answer answer = Call("runScript", "{\"name\": \"tree.sh\"}");
  EXPECT_EQ(answer.code, 0) << answer.raw;
  std::string folder = ReadFile(record);
  ASSERT_FALSE(folder.empty());
  folder.pop_back();
  EXPECT_NE(folder.find("/script_"), std::string::npos) << folder;
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
  EXPECT_EQ(ReadFile(kept + "/file"), "root's file");
}

}  // namespace
