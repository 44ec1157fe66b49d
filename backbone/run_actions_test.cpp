// The operation "run" in the helper's own process (run as root here, so the
// user is root and "another account" is a spare uid): the dispatch of the
// actions, their replies and return codes, the path rule on every path, and
// the download, web-service and shortcut actions over stand-in utilities.
#include "backbone/run_actions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backbone/backbone.h"
#include "backbone/backbone_test_support.h"
#include "launcher/core/core_test_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/process/shared_data_test_support.h"

namespace {

namespace fs = std::filesystem;
using shared_data_test::Output;
using shared_data_test::Quote;

// Owner given to files that must count as someone else's. No account needs to exist for it, since
// chown takes the bare number, but changing the owner needs root.
constexpr unsigned kOther = 4343;

// Sends requests as JSON text through Backbone::Process and compares the return code and the
// reply's text. Links and foreign folders are planted in w_, with link targets partly outside it
// in root_, so that a test can see whether anything leaked through.
class RunActionsTest : public backbone_test::FrameworkTest {
 protected:
  void SetUp() override {
    // The backbone's state and the utilities are shared by the whole process, so both are reset
    // before the test as well as after it.
    Backbone::ResetForTests();
    RunActions::SetUtilities({});
    FrameworkTest::SetUp();
    w_ = root_ + "/w";
    fs::create_directories(w_);
  }
  void TearDown() override {
    RunActions::SetUtilities({});
    Backbone::ResetForTests();
    FrameworkTest::TearDown();
  }

  // The reply's return code and content (compact text) of one request.
  std::pair<int, std::string> Ask(const std::string& request) {
    JSON::Driver driver;
    EXPECT_TRUE(driver.Parse(request)) << request;
    JSON::ValuePtr content;
    const int rc = Backbone::Process(driver.GetRoot(), content);
    return {rc, content ? content->ToString() : "<none>"};
  }
  // A "run" request of one action object.
  std::pair<int, std::string> Action(const std::string& action) {
    return Ask("{\"op\":\"run\",\"args\":[" + action + "]}");
  }
  // Quotes a text with the same serialiser that writes the replies, so it serves both for building
  // requests and for expected results.
  static std::string Json(const std::string& text) { return JSON::MakeString(text, false)->ToString(); }

  std::string LogText() { return Log(); }

  // Sets owner and group alike. A failed ASSERT leaves this helper alone; the calling test carries
  // on.
  void OwnedBy(const std::string& path, unsigned uid) { ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path; }

  std::string w_;
};

TEST_F(RunActionsTest, TheDispatchRefusesWhatIsNoAction) {
  // Arguments that are no array give 15. An array without a known action gives 149, whether it is
  // empty, holds no object, or has a name of the wrong type or case. With "args" absent altogether
  // the answer is 16.
  const struct {
    const char* request;
    int rc;
  } cases[] = {
      {R"({"op":"run","args":{}})", 15},
      {R"({"op":"run","args":"mkdir"})", 15},
      {R"({"op":"run","args":[]})", 149},
      {R"({"op":"run","args":[{}]})", 149},
      {R"({"op":"run","args":[{"action":"unzip"}]})", 149},
      {R"({"op":"run","args":[{"action":5}]})", 149},
      {R"({"op":"run","args":[7]})", 149},
      {R"({"op":"run"})", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.request).first, c.rc) << c.request;
  EXPECT_NE(LogText().find("[Backbone::Run] Unknown [action] value: [unzip]"), std::string::npos);
  EXPECT_NE(LogText().find("[Backbone::Run] No arguments or it's not an array!"), std::string::npos);
}

TEST_F(RunActionsTest, MkdirMakesEveryLevelButNeverThroughALinkOrAnotherAccountsFolder) {
  // None of the levels a, b and c exists yet, so one call has to make all three.
  EXPECT_EQ(Action(R"({"action":"mkdir","path":)" + Json(w_ + "/a/b/c") + "}"), std::make_pair(0, std::string("true")));
  EXPECT_TRUE(fs::is_directory(w_ + "/a/b/c"));

  fs::create_directories(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", w_ + "/link");
  fs::create_directories(w_ + "/theirs");
  OwnedBy(w_ + "/theirs", kOther);
  // In order: behind a link, inside another account's folder, with "..", relative, and empty. The
  // process is root, so file permissions would stop none of this; the refusals come from the rule
  // itself.
  for (const std::string& path : {w_ + "/link/x", w_ + "/theirs/x", w_ + "/a/../x", std::string("relative/x"),
                                  std::string()}) {
    EXPECT_EQ(Action(R"({"action":"mkdir","path":)" + Json(path) + "}"), std::make_pair(0, std::string("false")))
        << path;
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
  EXPECT_TRUE(fs::is_empty(w_ + "/theirs"));
  // This is where "a/../x" would have led had the dots been resolved.
  EXPECT_FALSE(fs::exists(w_ + "/x"));
  // The message gives the whole path and also names the part at fault, here the link and not the
  // "x" below it.
  EXPECT_NE(LogText().find("[Backbone::CheckUsersPath] The path \"" + w_ + "/link/x\" given as [path] is refused: \"" +
                           w_ + "/link\" is a link"),
            std::string::npos)
      << LogText();
}

TEST_F(RunActionsTest, CheckFileAgreesWithTestAndRefusesLinks) {
  fs::create_directories(w_ + "/dir");
  core_testing::WriteFile(w_ + "/file", "x");
  core_testing::WriteFile(w_ + "/script", "x");
  // An execute bit sets this file apart from "file" even for root, who may read and write both but
  // can execute just the one with the bit.
  fs::permissions(w_ + "/script", fs::perms(0755));
  fs::permissions(w_ + "/file", fs::perms(0644));
  // The position in the array is the number sent: kind 0 asks for existence, 1 for a file and 2
  // for a directory.
  const char* const kinds[] = {"-e", "-f", "-d"};
  // Indexed by "access" in the same way: 0 adds no test, 1 asks for all three rights, 5 for
  // reading and executing, 7 for writing and executing.
  const char* const accessTests[] = {"", "-r -w -x", "-r", "-w", "-x", "-r -x", "-r -w", "-w -x"};
  for (const std::string name : {"dir", "file", "script", "missing"}) {
    const std::string path = w_ + "/" + name;
    for (int kind = 0; kind < 3; ++kind) {
      for (int access = 0; access < 8; ++access) {
        std::string command = "test " + std::string(kinds[kind]) + " " + Quote(path);
        std::string rest = accessTests[access];
        // Flags are two characters plus a blank, hence steps of three: "-r -w" is cut at 0 and 3.
        // The empty text for access 0 skips the loop.
        for (std::size_t at = 0; at < rest.size(); at += 3) command += " && test " + rest.substr(at, 2) + " " + Quote(path);
        // The shell's own test gives the expected answer for the same user, over 4 names, 3 kinds
        // and 8 accesses, 96 combinations in all.
        const bool expected = std::system((command + " 2>/dev/null").c_str()) == 0;
        const auto reply = Action(R"({"action":"checkFile","path":)" + Json(path) + ",\"kind\":" +
                                  std::to_string(kind) + ",\"access\":" + std::to_string(access) + "}");
        EXPECT_EQ(reply, std::make_pair(0, std::string(expected ? "true" : "false"))) << command;
      }
    }
  }
  // Here the action parts from the shell on purpose: test follows the link and would say yes,
  // while the action refuses the path.
  fs::create_symlink(w_ + "/file", w_ + "/filelink");
  EXPECT_EQ(Action(R"({"action":"checkFile","path":)" + Json(w_ + "/filelink") + R"(,"kind":0,"access":0})"),
            std::make_pair(0, std::string("false")));
  // Without its Numbers the action is refused.
  EXPECT_EQ(Action(R"({"action":"checkFile","path":)" + Json(w_ + "/file") + R"(,"kind":"0","access":0})").first, 15);
  EXPECT_EQ(Action(R"({"action":"checkFile","path":)" + Json(w_ + "/file") + R"(,"kind":0})").first, 15);
}

TEST_F(RunActionsTest, ProcessFileCopiesDeletesAndMovesWithinTheRule) {
  core_testing::WriteFile(w_ + "/a", "alpha");
  const auto file = [&](int type, const std::string& src, const std::string& dest) {
    return Action(R"({"action":"processFile","type":)" + std::to_string(type) + ",\"src\":" + Json(src) +
                  ",\"dest\":" + Json(dest) + "}");
  };
  // The folder "sub" does not exist yet, so the copy has to make it.
  EXPECT_EQ(file(0, w_ + "/a", w_ + "/sub/b"), std::make_pair(0, std::string("true")));
  EXPECT_EQ(core_testing::ReadFile(w_ + "/sub/b"), "alpha");
  EXPECT_EQ(file(2, w_ + "/sub/b", w_ + "/c"), std::make_pair(0, std::string("true")));
  EXPECT_FALSE(fs::exists(w_ + "/sub/b"));
  EXPECT_EQ(core_testing::ReadFile(w_ + "/c"), "alpha");
  // The empty "dest" shows that deleting neither needs nor checks that member.
  EXPECT_EQ(file(1, w_ + "/c", ""), std::make_pair(0, std::string("true")));
  EXPECT_FALSE(fs::exists(w_ + "/c"));
  // Type 3 lies just past the known ones, and both the code 15 and the content false are expected.
  EXPECT_EQ(file(3, w_ + "/a", w_ + "/d"), std::make_pair(15, std::string("false")));
  EXPECT_FALSE(fs::exists(w_ + "/d"));
  EXPECT_EQ(Action(R"({"action":"processFile","src":)" + Json(w_ + "/a") + "}").first, 15);

  // A link planted at "src" that leads to a file of another account, and a
  // "dest" folder of another account: nothing is done, nothing changes.
  core_testing::WriteFile(root_ + "/precious", "keep");
  OwnedBy(root_ + "/precious", kOther);
  fs::create_symlink(root_ + "/precious", w_ + "/planted");
  fs::create_directories(w_ + "/theirs");
  OwnedBy(w_ + "/theirs", kOther);
  // All three operations are tried on the link. Deleting would remove just the link and not its
  // target, yet it is refused as well, so the link must still be there afterwards.
  EXPECT_EQ(file(0, w_ + "/planted", w_ + "/copy"), std::make_pair(0, std::string("false")));
  EXPECT_EQ(file(1, w_ + "/planted", ""), std::make_pair(0, std::string("false")));
  EXPECT_EQ(file(2, w_ + "/planted", w_ + "/moved"), std::make_pair(0, std::string("false")));
  // The source is good and the target folder is not. For the move this also checks that the source
  // is kept when the target is refused.
  EXPECT_EQ(file(0, w_ + "/a", w_ + "/theirs/a"), std::make_pair(0, std::string("false")));
  EXPECT_EQ(file(2, w_ + "/a", w_ + "/theirs/a"), std::make_pair(0, std::string("false")));
  EXPECT_TRUE(fs::is_symlink(w_ + "/planted"));
  EXPECT_EQ(core_testing::ReadFile(root_ + "/precious"), "keep");
  EXPECT_FALSE(fs::exists(w_ + "/copy"));
  EXPECT_FALSE(fs::exists(w_ + "/moved"));
  EXPECT_TRUE(fs::is_empty(w_ + "/theirs"));
  EXPECT_EQ(core_testing::ReadFile(w_ + "/a"), "alpha");
}

TEST_F(RunActionsTest, UnzipUnpacksWhatZipPackedAndAnswersEachFailure) {
  fs::create_directories(w_ + "/src/sub");
  core_testing::WriteFile(w_ + "/src/one.txt", "one");
  core_testing::WriteFile(w_ + "/src/sub/two.txt", "two two");
  // Packing from inside the folder stores relative names such as sub/two.txt. zip is silent with
  // -q, so the echoed "ok" is what proves that it succeeded.
  ASSERT_EQ(Output("cd " + Quote(w_ + "/src") + " && zip -qr " + Quote(w_ + "/media.zip") + " . && echo ok"), "ok\n");
  // This file exists, so it gets past the checks that answer 169 and fails in the unpacking
  // itself, with 170.
  core_testing::WriteFile(w_ + "/broken.zip", "PK\x03\x04 this is no archive");
  const auto unzip = [&](const std::string& target, const std::string& output) {
    return Action(R"({"action":"Unzip","target":)" + Json(target) + ",\"output\":" + Json(output) + "}");
  };
  // Replies are compared as text, so the order of members and the blanks must match what the
  // serialiser writes.
  const auto result = [&](int rc, const std::string& output) {
    return "{\"rc\": " + std::to_string(rc) + ", \"output\": " + Json(output) + "}";
  };
  // An earlier output of the user's own is replaced.
  core_testing::WriteFile(w_ + "/out/stale", "stale");
  EXPECT_EQ(unzip(w_ + "/media.zip", w_ + "/out"), std::make_pair(0, result(0, w_ + "/out")));
  EXPECT_FALSE(fs::exists(w_ + "/out/stale"));
  // The names and sizes unzip lists are those unpacked.
  const std::string listed = Output("unzip -Z1 " + Quote(w_ + "/media.zip") + " | grep -v '/$' | sort");
  // Both lists are brought to one form before comparing: folder entries are dropped from the
  // archive's list, the leading "./" is cut from find's, and both are sorted.
  const std::string unpacked = Output("cd " + Quote(w_ + "/out") + " && find . -type f | sed 's|^\\./||' | sort");
  EXPECT_EQ(unpacked, listed);
  EXPECT_EQ(core_testing::ReadFile(w_ + "/out/sub/two.txt"), "two two");

  // The return code and the inner "rc" are numbered separately: 171 goes with 1, 169 with 2 and
  // 170 with 3. Each call has its own output path, so none can profit from an earlier one.
  EXPECT_EQ(unzip("", w_ + "/o1"), std::make_pair(171, result(1, w_ + "/o1")));
  EXPECT_EQ(unzip(w_ + "/missing.zip", w_ + "/o2"), std::make_pair(169, result(2, w_ + "/o2")));
  EXPECT_EQ(unzip(w_ + "/broken.zip", w_ + "/o3"), std::make_pair(170, result(3, w_ + "/o3")));
  // A failed unpacking must not leave an output folder behind.
  EXPECT_FALSE(fs::exists(w_ + "/o3"));
  // An output of another account is not removed; one behind a link neither.
  fs::create_directories(w_ + "/theirs");
  core_testing::WriteFile(w_ + "/theirs/keep", "keep");
  OwnedBy(w_ + "/theirs", kOther);
  // A refused output gives the same 169 and 2 as a missing archive, so the file kept inside is the
  // proof that nothing was removed.
  EXPECT_EQ(unzip(w_ + "/media.zip", w_ + "/theirs"), std::make_pair(169, result(2, w_ + "/theirs")));
  EXPECT_EQ(core_testing::ReadFile(w_ + "/theirs/keep"), "keep");
  fs::create_directory_symlink(w_ + "/out", w_ + "/outlink");
  EXPECT_EQ(unzip(w_ + "/media.zip", w_ + "/outlink").first, 169);
  // The link leads to the result of the first unpacking; had it been followed for the removal,
  // this file would be gone or replaced.
  EXPECT_TRUE(fs::exists(w_ + "/out/one.txt"));
  EXPECT_EQ(unzip(w_ + "/media.zip", w_ + "/../out").first, 169);
}

TEST_F(RunActionsTest, DownloadMediaFallsBackToTempAndReportsTheDownloadInItsResult) {
  std::vector<std::string> outputs;
  int nextRc = 2;
  RunActions::Utilities utilities;
  utilities.downloadMedia = [&](const RosetteRequestInfo&, const std::string& output, const MediaInfo& media, int low,
                                int high) {
    outputs.push_back(output + "|" + media.GetFileName() + "|" + std::to_string(low) + "-" + std::to_string(high));
    return nextRc;
  };
  RunActions::SetUtilities(utilities);
  const std::string mi = R"({"fileName":"m.zip","hashAlgorithmLabel":1,"size":"10"})";
  const auto download = [&](const std::string& dest) {
    return Action(R"({"action":"DownloadMedia","dest":)" + Json(dest) + ",\"mi\":" + mi +
                  R"(,"proglow":10,"proghigh":20})");
  };
  std::string temp;
  // Asks for the folder in the same way as the action does, so the expected fallback path is not
  // written down twice.
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TEMP_PATH, temp, true));
  const auto result = [&](int rc, const std::string& output) {
    return "{\"rc\": " + std::to_string(rc) + ", \"output\": " + Json(output) + "}";
  };

  // A failed download is still answered 0, with its "rc" in the result; the
  // folder is made.
  EXPECT_EQ(download(w_ + "/dl/m.zip"), std::make_pair(0, result(2, w_ + "/dl/m.zip")));
  EXPECT_TRUE(fs::is_directory(w_ + "/dl"));
  nextRc = 0;
  // A folder of another account, one behind a link, and a path without a
  // folder: the file goes to TEMP under its own name.
  fs::create_directories(w_ + "/theirs");
  OwnedBy(w_ + "/theirs", kOther);
  fs::create_directory_symlink(w_ + "/dl", w_ + "/dllink");
  // The first two fail the path rule because of the folder, the last because it is relative. All
  // three end up at the same file in TEMP.
  for (const std::string& dest : {w_ + "/theirs/m.zip", w_ + "/dllink/m.zip", std::string("m.zip")}) {
    EXPECT_EQ(download(dest), std::make_pair(0, result(0, temp + "/m.zip"))) << dest;
  }
  EXPECT_TRUE(fs::is_empty(w_ + "/theirs"));
  // One direct download and three fallbacks. The list holds what the utility was given, so entry 3
  // shows that the new path reached it and not just the reply.
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0], w_ + "/dl/m.zip|m.zip|10-20");
  EXPECT_EQ(outputs[3], temp + "/m.zip|m.zip|10-20");
  EXPECT_NE(LogText().find("[Backbone::RunDlMedia] Cannot access the output path \"" + w_ +
                           "/theirs\". Creating an alternative one..."),
            std::string::npos);

  // No "dest": 150; progress that is no Number: 15; a name that would
  // leave TEMP: 151. Nothing is downloaded.
  EXPECT_EQ(Action(R"({"action":"DownloadMedia","mi":)" + mi + R"(,"proglow":10,"proghigh":20})"),
            std::make_pair(150, std::string("<none>")));
  EXPECT_EQ(Action(R"({"action":"DownloadMedia","dest":)" + Json(w_ + "/dl/m.zip") + ",\"mi\":" + mi +
                   R"(,"proglow":"10","proghigh":20})")
                .first,
            15);
  // The name taken from this path is "..", which joined to the TEMP folder would mean its parent.
  EXPECT_EQ(download(w_ + "/theirs/..").first, 151);
  // The count has not moved since the fallbacks, so none of the refused requests reached the
  // utility.
  EXPECT_EQ(outputs.size(), 4u);
  // A media description that cannot be read leaves the action: 21.
  EXPECT_EQ(Action(R"({"action":"DownloadMedia","dest":)" + Json(w_ + "/dl/m.zip") +
                   R"(,"mi":{"hashAlgorithmLabel":2},"proglow":1,"proghigh":2})"),
            std::make_pair(21, std::string("null")));
}

TEST_F(RunActionsTest, CallWsAndMkshortcutHandTheirMembersToTheUtilities) {
  std::vector<std::string> calls;
  bool succeed = true;
  RunActions::Utilities utilities;
  utilities.callWebService = [&](const RosetteRequestInfo&, const std::string& url, const std::string& argument,
                                 std::string& reply, bool authenticated) {
    calls.push_back(url + "|" + argument + "|" + (authenticated ? "auth" : "anon"));
    reply = "{\"answer\":1}";
    return succeed;
  };
  int shortcutResult = 0;
  utilities.makeShortcut = [&](const std::vector<std::string>& command, const std::string& name,
                               const std::string& description, const std::string& icon, int index) {
    std::string joined;
    for (const auto& item : command) joined += "[" + item + "]";
    calls.push_back(joined + "|" + name + "|" + description + "|" + icon + "|" + std::to_string(index));
    return shortcutResult;
  };
  RunActions::SetUtilities(utilities);
  EXPECT_EQ(Action(R"({"action":"CallWS","url":"https://p.example/ws","arg":"a=1","auth":true})"),
            std::make_pair(0, Json("{\"answer\":1}")));
  // Without "arg" and "auth" the utility gets an empty argument and no authentication, recorded as
  // "||anon".
  EXPECT_EQ(Action(R"({"action":"CallWS","url":"https://p.example/ws"})").first, 0);
  succeed = false;
  EXPECT_EQ(Action(R"({"action":"CallWS","url":"https://p.example/ws"})"), std::make_pair(154, std::string("<none>")));
  // The command mixes types on purpose: 7 should arrive as the text "7" and null as an empty
  // argument in third place.
  const std::string shortcut =
      R"({"action":"mkshortcut","cmd":["/opt/p/run",7,null],"scName":"P","scDesc":"d","iconPath":"/i.png","iconIndex":3})";
  EXPECT_EQ(Action(shortcut), std::make_pair(0, std::string("0")));
  shortcutResult = 2;
  // The utility's 2 stays readable in the content while the return code becomes 173.
  EXPECT_EQ(Action(shortcut), std::make_pair(173, std::string("2")));
  // Three web calls, the failed one included, then two shortcuts; the first shortcut is therefore
  // entry 3.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "https://p.example/ws|a=1|auth");
  EXPECT_EQ(calls[1], "https://p.example/ws||anon");
  EXPECT_EQ(calls[3], "[/opt/p/run][7][]|P|d|/i.png|3");
  // No "cmd" Array, or no "iconIndex" Number: refused before the utility.
  EXPECT_EQ(Action(R"({"action":"mkshortcut","cmd":"/opt/p/run","scName":"P","iconIndex":3})").first, 15);
  EXPECT_EQ(Action(R"({"action":"mkshortcut","cmd":["/opt/p/run"],"scName":"P"})").first, 15);
  // Still five: both refusals came before the utility was called.
  EXPECT_EQ(calls.size(), 5u);
}

}  // namespace
