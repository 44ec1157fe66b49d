/*
 * Runs the configuration against real files and checks both what the getters return and what was
 * logged. The fixture works out where the two files belong; each test writes the ones it needs,
 * calls Init and asks for values, display names or messages. Because the configuration is shared
 * by the whole process and a second Init reads nothing, a test that loads files several times has
 * to reset the core in between.
 */
#include "launcher/core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "launcher/core/core_test_support.h"
#include "platform/user.h"

namespace {

using core_testing::CoreTest;
using core_testing::WriteFile;

// Prepares the folders but leaves Config::Init to each test, so that a test can write its files
// first or look at the state before Init.
class ConfigTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    PointTo(base_);
    ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
    normal_ = MainData() + "/launcher.conf";
    // Must be the path that Init derives from the executable's folder; otherwise the restricted
    // file of a test would never be found.
    restricted_ = moduleDir_ + "/launcher.conf";
    std::filesystem::create_directories(MainData());
  }

  // Reads a variable into a preset text. "<unset:untouched>" therefore proves two things: the
  // getter returned false, and it left the caller's string alone.
  std::string Value(int id) {
    std::string value = "untouched";
    return Config::GetConfigVariableValue(id, value) ? value : "<unset:" + value + ">";
  }

  std::string normal_;
  std::string restricted_;
};

// The definition tables are still empty at this point, so the messages show <70> and <1> instead
// of [SUPER_LOGGER] and [LOGLEVEL].
TEST_F(ConfigTest, BeforeInitNothingIsSet) {
  EXPECT_FALSE(Config::IsActivated(Config::SUPER_LOGGER));
  EXPECT_TRUE(BacklogHas("[Config::IsActivated] Config is not ready! (opt:<70>)"));
  EXPECT_EQ(Value(Config::LOGLEVEL), "<unset:untouched>");
  EXPECT_TRUE(BacklogHas("[Config::GetConfigVariableValue] Config is not ready! (var:<1>)"));
}

// Missing files are no failure: Init returns true, both absences are logged and the dump shows two
// empty lists.
TEST_F(ConfigTest, BothFilesMissing) {
  EXPECT_TRUE(Config::Init(normal_));
  EXPECT_FALSE(Config::IsActivated(Config::WAIT_FOR_DEBUG));
  EXPECT_EQ(Value(Config::TEST_MODE), "<unset:untouched>");
  EXPECT_EQ(Config::Dump(), "Current Configuration:\n-ConfigOption: []\n-ConfigVariable: []");
  EXPECT_TRUE(BacklogHas("[Config::ParseFile] The given config file does not exist: \"" + normal_ + "\""));
  EXPECT_TRUE(BacklogHas("[Config::ParseFile]{R} The given config file does not exist: \"" + restricted_ + "\""));
}

// Goes through the line syntax and the precedence of the files in one load. The log also quotes
// the whole file, comments included, so the last check looks for "only a comment]" with the
// bracket: only a message that took the comment for a name would end that way.
TEST_F(ConfigTest, NormalAndRestrictedFiles) {
  // TEST_MODE and BYPASS_SANDBOX are misplaced here and must only give warnings. The line of
  // blanks and "=x" both end up with an empty name, one as an option and the other as a variable.
  WriteFile(normal_,
            "LOGLEVEL = debug\n"
            "FORCE_VERSION_EXT=debug #comment\n"
            "FORCE_VERSION_INT=b=c\r\n"
            "SUPER_LOGGER\n"
            "wait_for_debug\n"
            "TEST_MODE=raw\n"
            "BYPASS_SANDBOX\n"
            "   \n"
            "=x\n"
            "# only a comment\n"
            "\n"
            "QALSYS_CMP_TO_TRACE=x\n"
            "QALSYS_CMP_TO_TRACE=\n"
            "DISPLAYLEVEL=info\n");
  // Repeats the two misplaced names where they are accepted, adds a normal option, which is
  // allowed here too, and gives DISPLAYLEVEL a second value.
  WriteFile(restricted_,
            "TEST_MODE=raw\n"
            "BYPASS_SANDBOX\n"
            "PIPESERVER_DEBUG\n"
            "DISPLAYLEVEL=warn\n");
  EXPECT_TRUE(Config::Init(normal_));

  // LOGLEVEL keeps the blank after '=', and FORCE_VERSION_EXT the one before '#'.
  // FORCE_VERSION_INT is cut at its first '=' only and loses the carriage return.
  // QALSYS_CMP_TO_TRACE was emptied by its second line and so counts as unset.
  struct VariableCase {
    int id;
    std::string expected;
  } variables[] = {
      {Config::LOGLEVEL, " debug"},
      {Config::FORCE_VERSION_EXT, "debug "},
      {Config::FORCE_VERSION_INT, "b=c"},
      {Config::QALSYS_CMP_TO_TRACE, "<unset:untouched>"},
      {Config::DISPLAYLEVEL, "warn"},  // the restricted file is read second
      {Config::TEST_MODE, "raw"},      // only from the restricted file
      {Config::IFRAME_PATH, "<unset:untouched>"},
      {0, "<unset:untouched>"},
  };
  for (const auto& c : variables) EXPECT_EQ(Value(c.id), c.expected) << c.id;

  // WAIT_FOR_DEBUG stays off because the file spells it in lower case; id 0 stands for an option
  // that no table knows.
  struct OptionCase {
    int id;
    bool expected;
  } options[] = {
      {Config::SUPER_LOGGER, true},   {Config::BYPASS_SANDBOX, true}, {Config::PIPESERVER_DEBUG, true},
      {Config::WAIT_FOR_DEBUG, false}, {Config::NO_NEED_SEC, false},  {0, false},
  };
  for (const auto& c : options) EXPECT_EQ(Config::IsActivated(c.id), c.expected) << c.id;

  const std::string quotedNormal = "\"" + normal_ + "\"";
  const std::string quotedRestricted = "\"" + restricted_ + "\"";
  // Doubled brackets such as [[SUPER_LOGGER]] are right: the outer pair belongs to the message,
  // the inner one to the display name.
  const std::string messages[] = {
      "[Config::ParseFile] Unknown option name: [wait_for_debug]",
      "[Config::ParseFile] The variable [TEST_MODE] is a Restricted one, it can't be used in this config file " +
          quotedNormal + ". Please move it to the Restricted Configuration file: " + quotedRestricted,
      "[Config::ParseFile] The option [BYPASS_SANDBOX] is a Restricted one, it can't be used in this config file " +
          quotedNormal + ". Please move it to the Restricted Configuration file: " + quotedRestricted,
      "[Config::ParseFile] Unknown option name: []",
      "[Config::ParseFile] Unknown variable name: []",
      "[Config::ParseFile] Add new variable: [LOGLEVEL(1)= debug]",
      "[Config::ParseFile]{R} Add new Restricted variable: [TEST_MODE(2)=raw]",
      "[Config::ParseFile]{R} Add new Restricted option: [BYPASS_SANDBOX(73)]",
      "[Config::ParseFile]{R} Add new option: [PIPESERVER_DEBUG(74)]",
      "[Config::IsActivated] Option [[SUPER_LOGGER]] is activated.",
      "[Config::IsActivated] Option [{BYPASS_SANDBOX}] is activated.",
      "[Config::IsActivated] Option [<0>] is NOT activated.",
      "[Config::GetConfigVariableValue] The variable [[QALSYS_CMP_TO_TRACE]] is NOT set.",
      "[Config::GetConfigVariableValue] The variable [{TEST_MODE}] is set to [raw]",
      "[Config::ParseFile] The Config file " + quotedNormal + " contains:\nLOGLEVEL = debug\n",
  };
  for (const auto& m : messages) EXPECT_TRUE(BacklogHas(m)) << m;
  // A comment line gives no message at all.
  EXPECT_FALSE(BacklogHas("only a comment]"));
}

// The restricted file can switch the signature check, the sandbox and the
// media check off: one that somebody else could have written is not read.
TEST_F(ConfigTest, RestrictedFileOthersCanChangeIsIgnored) {
  // One restricted variable and three restricted options, so that a refusal has to show in both
  // getters.
  const std::string switches = "NO_BIN_CERTCHAIN_CHECK\nBYPASS_SANDBOX\nBYPASS_MEDIACHECK\nTEST_MODE=raw\n";
  const std::string refused = "[Config::ParseFile]{R} The Config file \"" + restricted_ +
                              "\" is ignored: it is not a regular file owned by root or by this account and "
                              "writable by no one else.";
  // Each entry makes the restricted file unacceptable in its own way. The function runs inside the
  // loop, after the reset and the removal of the old file.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"world-writable", [&] { WriteFile(restricted_, switches); std::filesystem::permissions(restricted_, std::filesystem::perms::all); }},
      {"group-writable",
       [&] {
         WriteFile(restricted_, switches);
         std::filesystem::permissions(restricted_, std::filesystem::perms::group_write, std::filesystem::perm_options::add);
       }},
      {"link", [&] { WriteFile(root_ + "/elsewhere.conf", switches); std::filesystem::create_symlink(root_ + "/elsewhere.conf", restricted_); }},
      {"other owner", [&] { WriteFile(restricted_, switches); ASSERT_EQ(std::system(("chown 65534 " + restricted_).c_str()), 0); }},
  };
  for (const auto& c : cases) {
    // Giving a file to another user takes root rights, so this case is left out for an ordinary
    // account.
    if (std::string(c.name) == "other owner" && platform::CurrentUserId() != 0) continue;
    // Without the reset, Init would report that it is already initialized and the new file would
    // never be examined. The two steps after it repeat the fixture's setup.
    core_testing::ResetCore();
    PointTo(base_);
    ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
    // The previous round leaves its file or link behind. Writing through a leftover link would
    // change the file it points to and keep the link, so the next case would not test what it
    // names.
    std::filesystem::remove(restricted_);
    c.make();
    // Refusing the file does not make Init fail; the refusal shows only in the log and in the
    // unset values.
    EXPECT_TRUE(Config::Init(normal_)) << c.name;
    EXPECT_FALSE(Config::IsActivated(Config::NO_BIN_CERTCHAIN_CHECK)) << c.name;
    EXPECT_FALSE(Config::IsActivated(Config::BYPASS_SANDBOX)) << c.name;
    EXPECT_FALSE(Config::IsActivated(Config::BYPASS_MEDIACHECK)) << c.name;
    EXPECT_EQ(Value(Config::TEST_MODE), "<unset:untouched>") << c.name;
    EXPECT_TRUE(BacklogHas(refused)) << c.name;
  }
  // The same file, written by this account and writable by it alone, is read.
  core_testing::ResetCore();
  PointTo(base_);
  ASSERT_TRUE(FileAndFoldersManager::Init(FileAndFoldersManager::kContextService));
  std::filesystem::remove(restricted_);
  WriteFile(restricted_, switches);
  // Sets the mode to 0644 explicitly. Under a umask of 002 the new file would be writable by its
  // group and would be refused.
  std::filesystem::permissions(restricted_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  EXPECT_TRUE(Config::Init(normal_));
  EXPECT_TRUE(Config::IsActivated(Config::BYPASS_SANDBOX));
  EXPECT_EQ(Value(Config::TEST_MODE), "raw");
}

// One entry of each kind keeps the expected text exact, since the order inside the hash containers
// is unspecified. The last check asks for an option's id among the variables, where 70 is unknown.
TEST_F(ConfigTest, DumpListsDisplayForms) {
  WriteFile(normal_, "SUPER_LOGGER\nLOGLEVEL=debug\n");
  WriteFile(restricted_, "BYPASS_SANDBOX\n");
  Config::Init(normal_);
  EXPECT_EQ(Config::Dump(),
            "Current Configuration:\n-ConfigOption: [[SUPER_LOGGER], {BYPASS_SANDBOX}]\n-ConfigVariable: "
            "[[LOGLEVEL]=[debug]]");
  EXPECT_EQ(Config::OptionDisplayName(Config::SUPER_LOGGER), "[SUPER_LOGGER]");
  EXPECT_EQ(Config::VariableDisplayName(Config::TEST_MODE), "{TEST_MODE}");
  EXPECT_EQ(Config::VariableDisplayName(Config::SUPER_LOGGER), "<70>");
}

// The second path is a valid file with a known option, so only the early return can keep
// WAIT_FOR_DEBUG off. The logged paths are those of the first call.
TEST_F(ConfigTest, SecondInitChangesNothing) {
  WriteFile(normal_, "SUPER_LOGGER\n");
  Config::Init(normal_);
  const std::string other = root_ + "/other.conf";
  WriteFile(other, "WAIT_FOR_DEBUG\n");
  EXPECT_TRUE(Config::Init(other));
  EXPECT_FALSE(Config::IsActivated(Config::WAIT_FOR_DEBUG));
  EXPECT_TRUE(BacklogHas("[Config::Init] Already initialized with the files [" + normal_ + "/" + restricted_ + "]."));
}

// The two files fail at different steps: the empty one is read and found to have no lines, while
// the folder is already turned away by the file check.
TEST_F(ConfigTest, EmptyFileAndFolderPath) {
  WriteFile(normal_, "");
  std::filesystem::create_directories(restricted_);  // a folder is no file
  Config::Init(normal_);
  EXPECT_TRUE(BacklogHas("[Config::ParseFile] The Config file \"" + normal_ + "\" is empty."));
  EXPECT_TRUE(BacklogHas("[Config::ParseFile]{R} The given config file does not exist: \"" + restricted_ + "\""));
}

}  // namespace

namespace {

// Id 1 is in no option table, so it goes to the second set, where Init leaves it alone.
// WAIT_FOR_DEBUG is defined and already on from the file, so switching it on again finds it in the
// normal set and returns false.
TEST_F(ConfigTest, RunModesStayOnThroughTheFiles) {
  EXPECT_TRUE(Config::SetRunMode(1));
  EXPECT_FALSE(Config::SetRunMode(1));
  WriteFile(normal_, "WAIT_FOR_DEBUG\n");
  ASSERT_TRUE(Config::Init(normal_));
  EXPECT_TRUE(Config::IsActivated(1));
  EXPECT_FALSE(Config::IsActivated(2));
  EXPECT_TRUE(Config::IsActivated(Config::WAIT_FOR_DEBUG));
  // Switched on once the configuration is read, it holds as well.
  EXPECT_TRUE(Config::SetRunMode(2));
  EXPECT_TRUE(Config::IsActivated(2));
  EXPECT_FALSE(Config::SetRunMode(Config::WAIT_FOR_DEBUG));
  EXPECT_TRUE(Config::IsActivated(1));
}

}  // namespace
