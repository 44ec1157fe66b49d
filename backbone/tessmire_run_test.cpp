// The operation "run" of the real helper program run as a second account:
// a Python client of that account sends the daemon's requests and checks the
// replies with its own JSON reader; what the actions did is checked with
// `test`, `stat`, `zip` and `unzip` run as that account.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "backbone/web_standins_test_support.h"
#include "launcher/core/core_test_support.h"
#include "launcher/foundation/json_value.h"
#include "launcher/process/shared_data_test_support.h"
#include "platform/process_test_support.h"
#include "platform/program_link_test_support.h"
#include "platform/service_test_support.h"
#include "platform/user_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

namespace fs = std::filesystem;
using shared_data_test::AsUser;
using shared_data_test::Output;
using shared_data_test::Quote;

// The account itself runs this client, so the source folder has to be readable for that account
// and not just for root.
const std::string kClient = std::string(TEST_SOURCE_DIR) + "/backbone/run_actions_client.py";
// Used as a bare number for owner and group. chown takes numbers, so no account of that id has to
// exist; it only has to differ from the test account's id.
constexpr unsigned kOther = 4343;

// The result carries its own quotes and escapes, so callers put it straight after a colon or comma
// and add none. Requests and expected replies both go through it, so a path is spelled the same
// way on both sides.
std::string Json(const std::string& text) { return JSON::MakeString(text, false)->ToString(); }

// Only text ended by a newline counts as a line: "a\n\nb" gives "a" and "", and the "b" is
// dropped. Empty text gives an empty list. The wait in the shortcut test relies on this, because a
// half-written last line is not counted there.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Tessmire run as the test account (its home in /tmp, its own runtime and
// state folders), serving the pipe "userExt_run".
class TessmireRunTest : public ::testing::Test {
 protected:
  // One account serves the suite: making and removing one takes a while.
  static void SetUpTestSuite() { account_ = new platform::testing::ScopedTestUser("run"); }
  // Runs after the last fixture is gone. Each fixture holds a reference to this account, so it
  // must not be deleted earlier.
  static void TearDownTestSuite() {
    delete account_;
    account_ = nullptr;
  }

  // A skip leaves root_ empty and helper_ null, and TearDown still runs then, so it has to cope
  // with both.
  void SetUp() override {
    if (!user_.Available()) GTEST_SKIP() << "needs root to make a second account";
    std::string pattern = (fs::temp_directory_path() / "tessmirerunXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // mkdtemp makes the folder with mode 0700 for root. Without this the account could reach
    // neither the program in bin nor the request files.
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ + "/bin");
    // The program gets a folder of its own so that a test can put a Tessmire.env beside it without
    // touching the build folder.
    platform::testing::LinkOrCopyProgram(TESSMIRE_BINARY, root_ + "/bin/Tessmire");
    home_ = user_.Home();
    w_ = home_ + "/w";
    rt_ = home_ + "/rt";
    state_ = home_ + "/state";
    // The account and its home are shared by the whole suite, so what an earlier test left is
    // removed first, an old pipe included. The folders are made by the account rather than by
    // root, so they belong to it.
    AsAccount("rm -rf " + Quote(rt_) + " " + Quote(w_) + " " + Quote(state_) + " && mkdir -m 700 " + Quote(rt_) +
              " && mkdir " + Quote(w_) + " " + Quote(state_));
    // `id` ends its line with a newline. It is cut off so that uid_ can be compared, put into
    // commands and turned into a number.
    uid_ = Output("id -u " + user_.Name());
    uid_.pop_back();
  }
  // The helper goes first, before the folder its program and output file lie in. The check for an
  // empty root_ covers a skipped test, and the error code keeps a failed removal from throwing.
  void TearDown() override {
    helper_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // Runs a shell command as the account; its standard output.
  std::string AsAccount(const std::string& command) {
    // Error output is folded into the result, so a command that complains fails an exact
    // comparison and shows its message there.
    return Output(AsUser(user_.Name()) + "/bin/sh -c " + Quote(command) + " 2>&1");
  }

  // Starts the helper and returns once its pipe exists. A second start in the same test must
  // remove the old pipe first, since a leftover one would end the wait before the new helper
  // serves it.
  void StartHelper() {
    const std::vector<std::string> argv = {"setpriv", "--reuid=" + user_.Name(), "--regid=" + user_.Name(),
                                           "--init-groups", root_ + "/bin/Tessmire", "run", "userExt_run"};
    // The named folders are the account's own, so nothing of root's home or state is used. The
    // empty entries override whatever the environment of the test run holds for those names. Leak
    // detection is off so that a sanitized build does not report leaks at the helper's exit.
    const std::map<std::string, std::string> environment = {{"ZYLLD_RUNTIME_DIR", rt_},
                                                             {"HOME", home_},
                                                             {"XDG_STATE_HOME", state_},
                                                             {"QMB_TVX_TMP", ""},
                                                             {"TMPDIR", ""},
                                                             {"TVX_CONTEXT", ""},
                                                             {"ZYLLD_DEBUG", ""},
                                                             {"ASAN_OPTIONS", "detect_leaks=0"}};
    helper_ = std::make_unique<platform::testing::StartedProgram>(argv, environment, root_ + "/out", root_ + "/out");
    // The wait also ends when the program does, so a helper that fails at once is reported with
    // its output instead of after the full timeout.
    ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(rt_ + "/userExt_run") || helper_->Ended(); }));
    ASSERT_FALSE(helper_->Ended()) << core_testing::ReadFile(root_ + "/out");
  }

  // The replies to the requests, one line each (see run_actions_client.py).
  std::vector<std::string> Ask(const std::vector<std::string>& requests) {
    // Each call writes a new file (requests1, requests2 and so on). Root writes it and the account
    // reads it, hence the mode 0644. Errors of the client arrive as extra lines, so they break the
    // comparison with the expected replies instead of passing unseen.
    std::string text;
    for (const auto& request : requests) text += request + "\n";
    const std::string file = root_ + "/requests" + std::to_string(++asked_);
    core_testing::WriteFile(file, text);
    fs::permissions(file, fs::perms(0644));
    return Lines(Output(AsUser(user_.Name()) + "/usr/bin/python3 " + kClient + " " + Quote(rt_ + "/userExt_run") +
                        " " + Quote(file) + " 2>&1"));
  }
  // The action travels as the single item of the "args" list: {"action":"x"} becomes
  // {"op":"run","args":[{"action":"x"}]}.
  static std::string Run(const std::string& action) { return "{\"op\":\"run\",\"args\":[" + action + "]}"; }

  // Joins the helper's output with every .txt file below the state folder. The order of the files
  // is not fixed, so tests may search this text for a line but not for the order of lines. A
  // missing state folder adds nothing, thanks to the error code.
  std::string LogText() const {
    std::string text = core_testing::ReadFile(root_ + "/out");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(state_, ec)) {
      if (entry.is_regular_file() && entry.path().extension() == ".txt") {
        text += core_testing::ReadFile(entry.path().string());
      }
    }
    return text;
  }

  static inline platform::testing::ScopedTestUser* account_ = nullptr;
  // Bound when the fixture is constructed, which works because the suite's set-up has made the
  // account by then.
  const platform::testing::ScopedTestUser& user_ = *account_;
  std::string root_;
  std::string home_;
  std::string w_;
  std::string rt_;
  std::string state_;
  std::string uid_;
  std::unique_ptr<platform::testing::StartedProgram> helper_;
  int asked_ = 0;
};

TEST_F(TessmireRunTest, TheActionsWorkAsTheAccountAndRefuseWhatAnotherAccountPlanted) {
  StartHelper();
  // The archive is packed from inside src, so its names are relative: "one", "sub/" and "sub/two".
  // broken.zip starts with the letters of a zip file but holds no archive, which tells an
  // unreadable archive from a missing one.
  AsAccount("cd " + Quote(w_) + " && mkdir dir && echo f > file && echo s > script && chmod 755 script && "
            "echo r > ro && chmod 444 ro && mkdir src && echo one > src/one && mkdir src/sub && echo two > src/sub/two "
            "&& (cd src && zip -qr ../media.zip .) && echo 'PK no archive' > broken.zip");
  // Planted by others: a link to a file of root's, a folder of another
  // account, and a folder that account made in /tmp.
  core_testing::WriteFile(root_ + "/rootfile", "root's");
  fs::create_symlink(root_ + "/rootfile", w_ + "/planted");
  // lchown changes the link and not the file behind it. The link is thus the account's own while
  // its target stays root's.
  ASSERT_EQ(::lchown((w_ + "/planted").c_str(), std::stoul(uid_), std::stoul(uid_)), 0);
  fs::create_directories(root_ + "/theirs");
  ASSERT_EQ(::chown((root_ + "/theirs").c_str(), kOther, kOther), 0);
  // Lies beside root_, not in it, so that its parent is the shared temporary folder. TearDown does
  // not reach it; the test removes it itself.
  const std::string tmpTheirs = root_ + ".theirs";
  fs::create_directories(tmpTheirs);
  ASSERT_EQ(::chown(tmpTheirs.c_str(), kOther, kOther), 0);

  // Requests and expected replies match by position, and the order matters: type 0 copies file to
  // copy, type 2 then moves that copy to moved, and type 1 deletes script. Type 3 is no known
  // type. Action names are case-sensitive: "unzip" is unknown while "Unzip" works.
  std::vector<std::string> requests = {
      R"({"op":"run","args":{}})",
      R"({"op":"run","args":[{}]})",
      Run(R"({"action":"unzip"})"),
      Run(R"({"action":"mkdir","path":)" + Json(w_ + "/a/b/c") + "}"),
      Run(R"({"action":"processFile","type":0,"src":)" + Json(w_ + "/file") + ",\"dest\":" + Json(w_ + "/copy") + "}"),
      Run(R"({"action":"processFile","type":2,"src":)" + Json(w_ + "/copy") + ",\"dest\":" + Json(w_ + "/moved") + "}"),
      Run(R"({"action":"processFile","type":1,"src":)" + Json(w_ + "/script") + ",\"dest\":\"\"}"),
      Run(R"({"action":"processFile","type":3,"src":)" + Json(w_ + "/file") + ",\"dest\":" + Json(w_ + "/x") + "}"),
      Run(R"({"action":"Unzip","target":)" + Json(w_ + "/media.zip") + ",\"output\":" + Json(w_ + "/out") + "}"),
      Run(R"({"action":"Unzip","target":"","output":)" + Json(w_ + "/o1") + "}"),
      Run(R"({"action":"Unzip","target":)" + Json(w_ + "/none.zip") + ",\"output\":" + Json(w_ + "/o2") + "}"),
      Run(R"({"action":"Unzip","target":)" + Json(w_ + "/broken.zip") + ",\"output\":" + Json(w_ + "/o3") + "}"),
      // Refusals.
      Run(R"({"action":"processFile","type":0,"src":)" + Json(w_ + "/planted") + ",\"dest\":" + Json(w_ + "/c2") +
          "}"),
      Run(R"({"action":"processFile","type":1,"src":)" + Json(w_ + "/planted") + ",\"dest\":\"\"}"),
      Run(R"({"action":"processFile","type":0,"src":)" + Json(w_ + "/file") + ",\"dest\":" +
          Json(root_ + "/theirs/f") + "}"),
      Run(R"({"action":"mkdir","path":)" + Json(w_ + "/a/../z") + "}"),
      Run(R"({"action":"mkdir","path":)" + Json(tmpTheirs + "/x") + "}"),
  };
  // The outer rc tells whether the request could be handled, the content what the action achieved.
  // A refusal is therefore rc 0 with content false, unlike the unknown type with rc 15. The three
  // failed unzips differ in both numbers: 171 and 1 for an empty target, 169 and 2 for a missing
  // file, 170 and 3 for one that is no archive.
  const std::vector<std::string> expected = {
      R"({"rc":15,"content":null})",
      R"({"rc":149,"content":null})",
      R"({"rc":149,"content":null})",
      R"({"rc":0,"content":true})",
      R"({"rc":0,"content":true})",
      R"({"rc":0,"content":true})",
      R"({"rc":0,"content":true})",
      R"({"rc":15,"content":false})",
      "{\"rc\":0,\"content\":{\"rc\":0,\"output\":" + Json(w_ + "/out") + "}}",
      "{\"rc\":171,\"content\":{\"rc\":1,\"output\":" + Json(w_ + "/o1") + "}}",
      "{\"rc\":169,\"content\":{\"rc\":2,\"output\":" + Json(w_ + "/o2") + "}}",
      "{\"rc\":170,\"content\":{\"rc\":3,\"output\":" + Json(w_ + "/o3") + "}}",
      R"({"rc":0,"content":false})",
      R"({"rc":0,"content":false})",
      R"({"rc":0,"content":false})",
      R"({"rc":0,"content":false})",
      R"({"rc":0,"content":false})",
  };
  EXPECT_EQ(Ask(requests), expected) << LogText();

  // Every level of the new folder is the account's.
  EXPECT_EQ(AsAccount("stat -c %u " + Quote(w_ + "/a") + " " + Quote(w_ + "/a/b") + " " + Quote(w_ + "/a/b/c")),
            uid_ + "\n" + uid_ + "\n" + uid_ + "\n");
  EXPECT_EQ(AsAccount("cat " + Quote(w_ + "/moved") + "; test -e " + Quote(w_ + "/copy") + " || echo no copy; test -e " +
                      Quote(w_ + "/script") + " || echo no script"),
            "f\nno copy\nno script\n");
  // Both sides come to "one" and "sub/two": find's leading "./" is stripped, and the listing's
  // folder names, which end in "/", are filtered out.
  EXPECT_EQ(AsAccount("cd " + Quote(w_ + "/out") + " && find . -type f | sed 's|^\\./||' | sort"),
            AsAccount("unzip -Z1 " + Quote(w_ + "/media.zip") + " | grep -v '/$' | sort"));
  // What others planted is as it was; nothing was made where it was refused.
  EXPECT_TRUE(fs::is_symlink(w_ + "/planted"));
  EXPECT_EQ(core_testing::ReadFile(root_ + "/rootfile"), "root's");
  EXPECT_FALSE(fs::exists(w_ + "/c2"));
  EXPECT_TRUE(fs::is_empty(root_ + "/theirs"));
  EXPECT_TRUE(fs::is_empty(tmpTheirs));
  EXPECT_FALSE(fs::exists(w_ + "/z"));
  fs::remove_all(tmpTheirs);

  // A download into a folder of another account goes to the TEMP folder of
  // the account's own launcher data, under its own name; the download itself
  // (the medium names no link) fails, which is still 0.
  const auto download = Ask({Run(R"({"action":"DownloadMedia","dest":)" + Json(root_ + "/theirs/m.zip") +
                                 R"(,"mi":{"fileName":"m.zip","hashAlgorithmLabel":1,"size":"1"},"proglow":0,"proghigh":100})")});
  ASSERT_EQ(download.size(), 1u);
  EXPECT_TRUE(std::regex_match(download[0], std::regex("\\{\"rc\":0,\"content\":\\{\"rc\":2,\"output\":\"" + state_ +
                                                       "/Quorvane/Orvalon/[^\"]+/m\\.zip\"\\}\\}")))
      << download[0];
  // The log line shows that the fallback was taken because the requested folder was refused.
  EXPECT_NE(LogText().find("[Backbone::RunDlMedia] Cannot access the output path \"" + root_ + "/theirs\""),
            std::string::npos);
}

TEST_F(TessmireRunTest, AShortcutIsTheAccountsOwnEntryOnTheDesktopItsUserDirsName) {
  // The recorder writes its user id to record.out and then appends each argument on its own line.
  // The desktop folder is removed and not made again, so the entry can only appear if the folder
  // is created along with it.
  AsAccount("rm -rf " + Quote(home_ + "/.config") + " " + Quote(home_ + "/Schreibtisch") + " && mkdir -p " +
            Quote(home_ + "/.config") + " && echo 'XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"' > " +
            Quote(home_ + "/.config/user-dirs.dirs") + " && printf '#!/bin/sh\\nid -u > \"$0.out\"\\n" +
            "for a in \"$@\"; do printf \"%%s\\\\n\" \"$a\" >> \"$0.out\"; done\\n' > " + Quote(w_ + "/record") +
            " && chmod 755 " + Quote(w_ + "/record"));
  StartHelper();
  // A blank, a "$" and a "%" each have a meaning of their own in the Exec line of a desktop entry,
  // so each needs its own escaping to arrive unchanged.
  const auto reply =
      Ask({Run(R"({"action":"mkshortcut","cmd":[)" + Json(w_ + "/record") + R"(,"a b","$HOME","100%"],"scName":"My: App?","scDesc":"d","iconPath":"/i.png","iconIndex":0})")});
  ASSERT_EQ(reply, std::vector<std::string>{"{\"rc\":0,\"content\":0}"}) << LogText();
  // The colon and the question mark each become a blank: "My: App?" turns into "My", two blanks,
  // "App" and one blank before the suffix.
  const std::string entry = home_ + "/Schreibtisch/My  App .desktop";
  struct stat st {};
  // lstat looks at the entry itself, so a link in its place would not pass for the file. The mask
  // 07777 also covers the set-id and sticky bits.
  ASSERT_EQ(::lstat(entry.c_str(), &st), 0) << LogText();
  EXPECT_EQ(std::to_string(st.st_uid), uid_);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(AsAccount("desktop-file-validate " + Quote(entry) + " && echo valid"), "valid\n");
  // Launched by the account's desktop tools: the account runs it, each
  // argument intact.
  AsAccount("gio launch " + Quote(entry));
  // Four lines are the user id and three arguments. They are written one after another, so waiting
  // for the file alone could read it half done.
  ASSERT_TRUE(platform::testing::Eventually([&] {
    return Lines(core_testing::ReadFile(w_ + "/record.out")).size() == 4;
  })) << core_testing::ReadFile(w_ + "/record.out");
  EXPECT_EQ(Lines(core_testing::ReadFile(w_ + "/record.out")),
            (std::vector<std::string>{uid_, "a b", "$HOME", "100%"}));
}

TEST_F(TessmireRunTest, TheHttpSeamsOfTheEnvironmentFileBesideTheProgramAreUsed) {
  SKIP_WITHOUT_TEST_SEAMS();
  // "origin.test" resolves nowhere: only the root-owned Tessmire.env beside
  // the program sends it to the stand-in.
  fs::create_directories(root_ + "/srv");
  web_standins::Server server(root_ + "/srv");
  ASSERT_TRUE(server.Running());
  // Takes what follows the last colon: an address ending in ":8080" gives "8080". The mapping
  // below names this port on both sides, because the requested URL carries it too.
  const std::string port = server.Url("").substr(server.Url("").rfind(':') + 1);
  core_testing::WriteFile(root_ + "/bin/Tessmire.env",
                          "ZYLLD_HTTP_CONNECT_TO=origin.test:" + port + ":127.0.0.1:" + port + "\n");
  fs::permissions(root_ + "/bin/Tessmire.env", fs::perms(0644));
  StartHelper();
  const std::string call = Run(R"({"action":"CallWS","url":"http://origin.test:)" + port + R"(/ws","arg":"","auth":false})");
  EXPECT_EQ(Ask({call}), std::vector<std::string>{"{\"rc\":0,\"content\":\"GET||\"}"}) << LogText();
  EXPECT_EQ(server.Requests("\"path\": \"/ws\"").size(), 1u);
  // The same file writable by others is ignored: the call goes nowhere.
  helper_.reset();
  // StartHelper waits for this name to appear, so the old pipe must not be there to satisfy it.
  fs::remove(rt_ + "/userExt_run");
  // Only the mode changes; owner and content stay, so the different outcome is due to the write
  // permission of others.
  fs::permissions(root_ + "/bin/Tessmire.env", fs::perms(0666));
  StartHelper();
  EXPECT_EQ(Ask({call}), std::vector<std::string>{"{\"rc\":154,\"content\":null}"}) << LogText();
  EXPECT_EQ(server.Requests("\"path\": \"/ws\"").size(), 1u);
  EXPECT_NE(LogText().find("The test environment file is ignored"), std::string::npos);
}

TEST_F(TessmireRunTest, CheckFileAgreesWithTestRunAsTheAccount) {
  StartHelper();
  AsAccount("cd " + Quote(w_) + " && mkdir dir && echo f > file && echo s > script && chmod 755 script && "
            "echo r > ro && chmod 444 ro");
  // The position in each table is the number sent in the request: kind 2 is "-d", access 0 asks
  // for no right, access 1 for all three and access 5 for "-r -x". Reordering an entry changes
  // what is being compared.
  const char* const kinds[] = {"-e", "-f", "-d"};
  const char* const rights[] = {"", "-r -w -x", "-r", "-w", "-x", "-r -x", "-r -w", "-w -x"};
  std::string script;
  std::vector<std::string> requests;
  for (const std::string name : {"dir", "file", "script", "ro", "missing"}) {
    const std::string path = Quote(w_ + "/" + name);
    for (int kind = 0; kind < 3; ++kind) {
      for (int access = 0; access < 8; ++access) {
        std::string test = "test " + std::string(kinds[kind]) + " " + path;
        const std::string list = rights[access];
        // Each right takes two characters and a blank, hence the step of 3: "-r -x" yields "-r" at
        // 0 and "-x" at 3. The empty entry adds no test.
        for (std::size_t at = 0; at < list.size(); at += 3) test += " && test " + list.substr(at, 2) + " " + path;
        script += "if " + test + "; then echo '{\"rc\":0,\"content\":true}'; else echo '{\"rc\":0,\"content\":false}'; fi\n";
        requests.push_back(Run(R"({"action":"checkFile","path":)" + Json(w_ + "/" + name) + ",\"kind\":" +
                               std::to_string(kind) + ",\"access\":" + std::to_string(access) + "}"));
      }
    }
  }
  // 5 names, 3 kinds and 8 rights make 120 lines on each side, in the same order. The script has
  // to run as the account: root would be told that it may write the read-only file.
  EXPECT_EQ(Ask(requests), Lines(AsAccount(script)));
}

TEST_F(TessmireRunTest, ClientsAtOnceAreEachAnswered) {
  StartHelper();
  // 48 clients at once, two requests each: every one is answered, every
  // folder is there and the account's.
  EXPECT_EQ(Output(AsUser(user_.Name()) + "/usr/bin/python3 " + kClient + " " + Quote(rt_ + "/userExt_run") +
                   " flood 48 " + Quote(w_ + "/many") + " 2>&1"),
            "48 48\n")
      << LogText();
  // Counts only folders directly below "many" that the account owns, so one made by another user
  // would be missing from the 48.
  EXPECT_EQ(AsAccount("find " + Quote(w_ + "/many") + " -mindepth 1 -maxdepth 1 -type d -user " + uid_ + " | wc -l"),
            "48\n");
}

TEST_F(TessmireRunTest, ProgramsStartAsTheAccountWithoutAShell) {
  StartHelper();
  const std::string idFile = w_ + "/id";
  // Six requests bring seven replies: the last one sets "report", which adds a line once its
  // program has ended. The first names /bin/sh itself, so the shell there is the requested program
  // and not one the helper adds.
  const auto replies = Ask({
      Run(R"({"action":"Execute","cmd":["/bin/sh","-c",)" + Json("id -u > " + idFile + "; echo $V >> " + idFile +
                                                                   "; exit 3") +
          R"(],"mode":2,"wait":true,"secure_exec":false,"execFlags":0,"env":{"V":"x"}})"),
      Run(R"j({"action":"Execute","cmd":["/bin/echo","$(id)"],"mode":4,"wait":true,"secure_exec":false,"execFlags":0,"env":{}})j"),
      Run(R"({"action":"Execute","cmd":["/bin/echo",5],"mode":2,"wait":true,"secure_exec":false,"execFlags":0,"env":{}})"),
      Run(R"({"action":"Execute","cmd":[],"mode":2,"wait":true,"secure_exec":false,"execFlags":0,"env":{}})"),
      Run(R"({"action":"Execute","cmd":["/bin/echo"],"wait":true,"secure_exec":false,"execFlags":0})"),
      // The daemon asks for the report of an installer's end.
      Run(R"({"action":"Execute","cmd":["/bin/sh","-c","sleep 1; exit 7"],"mode":2,"wait":false,"secure_exec":false,"execFlags":0,"env":{},"report":true})"),
  });
  ASSERT_EQ(replies.size(), 7u) << LogText();
  EXPECT_TRUE(std::regex_match(replies[0], std::regex(R"(\{"rc":0,"content":\{"pid":"[1-9][0-9]*","rc":"3"\}\})")))
      << replies[0];
  // The first line proves the account, the second that the variable from "env" reached the
  // program.
  EXPECT_EQ(AsAccount("cat " + Quote(idFile)), uid_ + "\nx\n");
  EXPECT_TRUE(std::regex_match(replies[1], std::regex(R"(\{"rc":0,"content":\{"pid":"[1-9][0-9]*","rc":"0"\}\})")));
  // The text is printed as it was sent. A shell in between would have replaced it with the output
  // of `id`.
  EXPECT_NE(core_testing::ReadFile(root_ + "/out").find("$(id)\n"), std::string::npos);
  // No program was started in these three cases, so pid and inner rc are "0" and only the outer rc
  // tells the failure. 158 stands for a bad or empty command line, 157 for the missing "mode" and
  // "env".
  EXPECT_EQ(replies[2], R"({"rc":158,"content":{"pid":"0","rc":"0"}})");
  EXPECT_EQ(replies[3], R"({"rc":158,"content":{"pid":"0","rc":"0"}})");
  EXPECT_EQ(replies[4], R"({"rc":157,"content":{"pid":"0","rc":"0"}})");
  std::smatch started;
  // Without "wait" the reply has a pid but no rc, as the program is still running. The raw string
  // needs the delimiter "re" because the pattern itself contains a parenthesis followed by a
  // quote.
  ASSERT_TRUE(std::regex_match(replies[5], started, std::regex(R"re(\{"rc":0,"content":\{"pid":"([1-9][0-9]*)"\}\})re")))
      << replies[5];
  // The report must name the pid of the reply before it, and 7 is the program's own exit code.
  EXPECT_EQ(replies[6], "report {\"pid\":\"" + started[1].str() + "\",\"rc\":\"7\"}");
  const std::string log = LogText();
  // One request lacks both "mode" and "env", and each gets its own line. The index [1] counts from
  // zero and is the number 5 after "/bin/echo".
  for (const std::string line :
       {"Invalid JSON object! Missing 'int' field [mode]", "Invalid JSON object! Missing 'object' field [env]",
        "Invalid command line array at [1]! This item is not a JSON string.",
        "An error occurred while parsing JSON parameter: ([Process::Executor::Run] Empty command line!)"}) {
    EXPECT_NE(log.find("[Process::Executor::NewExecutionFromJson] " + line), std::string::npos) << line;
  }
}

TEST_F(TessmireRunTest, ASecureProgramEndsWithTheHelperEvenWhenItIsKilled) {
  StartHelper();
  // Apart from the length of the sleep the two requests differ only in secure_exec, so a different
  // fate comes from that flag.
  const auto replies = Ask({
      Run(R"({"action":"Execute","cmd":["/bin/sleep","300"],"mode":2,"wait":false,"secure_exec":true,"execFlags":0,"env":{}})"),
      Run(R"({"action":"Execute","cmd":["/bin/sleep","301"],"mode":2,"wait":false,"secure_exec":false,"execFlags":0,"env":{}})"),
  });
  ASSERT_EQ(replies.size(), 2u);
  std::smatch secure;
  std::smatch plain;
  ASSERT_TRUE(std::regex_match(replies[0], secure, std::regex(R"re(\{"rc":0,"content":\{"pid":"([0-9]+)"\}\})re")));
  ASSERT_TRUE(std::regex_match(replies[1], plain, std::regex(R"re(\{"rc":0,"content":\{"pid":"([0-9]+)"\}\})re")));
  const auto securePid = static_cast<std::uint32_t>(std::stoul(secure[1].str()));
  const auto plainPid = static_cast<std::uint32_t>(std::stoul(plain[1].str()));
  EXPECT_EQ(AsAccount("stat -c %u /proc/" + secure[1].str()), uid_ + "\n");
  // SIGKILL cannot be caught, so the helper gets no chance to clean up; the secure program has to
  // end without its help.
  helper_->Signal(SIGKILL);
  helper_->Wait();
  // An empty state means that the process is no longer there. "Z" counts as well: the program has
  // ended, but nobody has collected its exit status yet.
  const auto gone = [](std::uint32_t pid) {
    const std::string state = platform::testing::StateOf(pid);
    return state.empty() || state == "Z";
  };
  // The end may come a moment after the helper's, so it is polled. The plain program is checked
  // afterwards and has thus had at least as long to end.
  EXPECT_TRUE(platform::testing::Eventually([&] { return gone(securePid); }));
  // A program without it outlives the helper.
  EXPECT_FALSE(gone(plainPid));
  ::kill(static_cast<pid_t>(plainPid), SIGKILL);
}

}  // namespace
