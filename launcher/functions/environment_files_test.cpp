/*
 * Exercises the environment file functions with small shell scripts in place of the installation's
 * tools. Each script writes down the arguments it received, and the tests read them back to
 * compare the command line item by item, blanks and empty items included. Exit codes and file
 * permissions of the scripts provoke the failure paths. Log lines are looked up in the logger's
 * backlog, which is cleared around each test.
 */
#include "launcher/functions/environment_files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Matches any part of a line, so a test can leave out text that varies, such as the execution
// record after "([".
bool LogHas(const std::string& text) {
  for (const auto& line : Logger::GetBacklogForTests()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// An installation under a target path with a blank, whose "code/bin" holds
// fake tools that record the argument list they were given (NUL-separated,
// the program first) and end with a chosen exit code.
class EnvironmentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    core_testing::ResetCore();
    std::string pattern = (fs::temp_directory_path() / "qalenvXXXXXX").string();
    // mkdtemp replaces the six X characters inside the string itself, so `pattern` holds the real
    // folder name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    temp_ = pattern;
    target_ = temp_ + "/Target Dir";
    osdsRoot_ = target_ + "/linux_x64";
    folder_ = temp_ + "/Default QalEnv";
    fs::create_directories(osdsRoot_ + "/code/bin");
    fs::create_directories(folder_);
  }
  void TearDown() override {
    core_testing::ResetCore();
    fs::remove_all(temp_);
  }
  // Writes the tool into "code/bin"; calling it again for the same name replaces the script and
  // its permissions.
  void FakeTool(const std::string& name, int exitCode, bool executable = true) {
    const std::string path = osdsRoot_ + "/code/bin/" + name;
    // The shell's printf repeats its format for each argument, so every item ends with its own NUL
    // and an empty one is kept. The redirection overwrites the record, which therefore describes
    // the latest run only.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" << Record(name) << "'\nexit " << exitCode
                        << "\n";
    // Without the execute bit the file still exists: the existence check passes and the launch
    // itself fails.
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string Record(const std::string& tool) const { return temp_ + "/" + tool + ".args"; }
  Args Recorded(const std::string& tool) const {
    const std::string text = core_testing::ReadFile(Record(tool));
    Args args;
    // Each NUL closes one argument and the next begins right after it. "a", NUL, NUL gives "a" and
    // an empty string.
    for (std::size_t from = 0, at; (at = text.find('\0', from)) != std::string::npos; from = at + 1) {
      args.push_back(text.substr(from, at - from));
    }
    return args;
  }
  std::string temp_, target_, osdsRoot_, folder_;
};

TEST_F(EnvironmentFiles, CreatorGetsItsArgumentsExactlyWithBlanksInPaths) {
  FakeTool("setqalenv", 0);
  const std::string reference = target_ + "/QALEnv/Env File.txt";
  fs::create_directories(target_ + "/QALEnv");
  std::ofstream(reference) << "A=1\n";
  const std::string creator = osdsRoot_ + "/code/bin/setqalenv";

  EXPECT_EQ(FunctionalCore::CreateQalEnv(target_, "linux_x64", folder_, "qalenv_default.x.txt", reference), 0);
  // "Target Dir" and "Default QalEnv" contain blanks, so a command split at blanks would show up
  // as extra items in the record.
  EXPECT_EQ(Recorded("setqalenv"), (Args{creator, "-e", "qalenv_default.x.txt", "-d", folder_, "-p", target_, "-cf",
                                         reference, "-icon", "no", "-menu", "no"}));
  EXPECT_TRUE(LogHas("[CreateQalEnv] Using the QALEnv \"" + reference + "\" as reference file."));
  // The log joins the arguments with blanks and quotes only the whole command, unlike the record
  // compared above.
  EXPECT_TRUE(LogHas("[CreateQalEnv] Command to create alternative QALEnv: \"" + creator +
                     " -e qalenv_default.x.txt -d " + folder_ + " -p " + target_ + " -cf " + reference +
                     " -icon no -menu no\""));
  EXPECT_TRUE(LogHas("[CreateQalEnv] New QALEnv file successfully created."));
}

TEST_F(EnvironmentFiles, MissingOrEmptyReferenceLeavesTheOptionOut) {
  FakeTool("setqalenv", 0);
  const std::string creator = osdsRoot_ + "/code/bin/setqalenv";
  const Args expected{creator, "-e", "f.txt", "-d", folder_, "-p", target_, "-icon", "no", "-menu", "no"};

  // The missing reference is only warned about: the creator still runs, without "-cf", and the
  // result is 0.
  EXPECT_EQ(FunctionalCore::CreateQalEnv(target_, "linux_x64", folder_, "f.txt", temp_ + "/none.txt"), 0);
  EXPECT_EQ(Recorded("setqalenv"), expected);
  EXPECT_TRUE(LogHas("[CreateQalEnv] The reference QALEnv has been specified but this file does not exist: \"" + temp_ +
                     "/none.txt\""));

  // The warning of the first call is still in the backlog and would make the last check of this
  // test fail.
  Logger::ResetForTests();
  EXPECT_EQ(FunctionalCore::CreateQalEnv(target_, "linux_x64", folder_, "f.txt", ""), 0);
  EXPECT_EQ(Recorded("setqalenv"), expected);
  EXPECT_FALSE(LogHas("The reference QALEnv has been specified"));
}

TEST_F(EnvironmentFiles, CreatorFailures) {
  const std::string creator = osdsRoot_ + "/code/bin/setqalenv";
  // No tool has been written yet, so the existence check is what answers.
  EXPECT_EQ(FunctionalCore::CreateQalEnv(target_, "linux_x64", folder_, "f.txt", ""), 129);
  EXPECT_TRUE(LogHas("[CreateQalEnv] The executable \"" + creator +
                     "\" does not exist. The creation of the QALEnv is impossible."));

  FakeTool("setqalenv", 3);
  EXPECT_EQ(FunctionalCore::CreateQalEnv(target_, "linux_x64", folder_, "f.txt", ""), 130);
  EXPECT_TRUE(LogHas("[CreateQalEnv] Creating QALEnv failed (rc: 3)"));

  // Exit code 0 in the script shows that the failure comes from the launch and not from the tool's
  // own result.
  FakeTool("setqalenv", 0, false);
  EXPECT_EQ(FunctionalCore::CreateQalEnv(target_, "linux_x64", folder_, "f.txt", ""), 130);
  EXPECT_TRUE(LogHas("[CreateQalEnv] Failed to run the QALEnv creation command (["));
}

TEST_F(EnvironmentFiles, CreatorPrunesTheFolderFirst) {
  FakeTool("setqalenv", 0);
  const std::string old = folder_ + "/qalenv_default.old.txt";
  std::ofstream(old) << "A=1\n";
  // One hour past the 24-hour lifetime. With two files in the folder the limit of twenty plays no
  // part, so age alone decides which one goes.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(25));
  const std::string fresh = folder_ + "/qalenv_default.fresh.txt";
  std::ofstream(fresh) << "A=1\n";
  // The fake creator writes nothing into the folder, so what happens to the two files is the
  // pruning's work.
  EXPECT_EQ(FunctionalCore::CreateQalEnv(target_, "linux_x64", folder_, "f.txt", ""), 0);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(EnvironmentFiles, ChangerGetsOneArgumentPerItemExactly) {
  FakeTool("chqalenv", 0);
  const std::string changer = osdsRoot_ + "/code/bin/chqalenv";
  struct Case {
    std::string name, value;
    bool isNew;
    Args tail;
  };
  // Quotes, a tab, blanks, further '=' signs and trailing backslashes must arrive unchanged, which
  // would fail if a shell or a quoting step came between. The empty value still yields the
  // argument "A=".
  const Case cases[] = {
      {"PATH_X", "a \"quoted\"\tvalue with blanks", false, {"-var", "PATH_X=a \"quoted\"\tvalue with blanks"}},
      {"_new1", "x=y=z", true, {"-var", "_new1=x=y=z", "-new"}},
      {"A", "", true, {"-var", "A=", "-new"}},
      {"B", "trailing\\", false, {"-var", "B=trailing\\"}},
      {"C", "dir\\ with blank\\", false, {"-var", "C=dir\\ with blank\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FunctionalCore::ChangeQALEnv(c.name, c.value, osdsRoot_, folder_, "qalenv_default.x.txt", c.isNew), 0);
    Args expected{changer, "-e", "qalenv_default.x.txt", "-d", folder_};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    // The record is rewritten by each run, so it holds this case's arguments and not those of the
    // one before.
    EXPECT_EQ(Recorded("chqalenv"), expected);
  }
  EXPECT_TRUE(LogHas("[ChangeQALEnv] Successfully run chqalenv command."));
  EXPECT_TRUE(LogHas("\t-variable name: [_new1]\n\t-variable value: [x=y=z]\n\t-QALEnv file name: "
                     "\"qalenv_default.x.txt\"\n\t-isNew: [true]"));
}

TEST_F(EnvironmentFiles, RefusedNamesAndValuesStartNothing) {
  FakeTool("chqalenv", 0);
  // The value with a NUL is built with its length of 5; from a plain literal it would stop at
  // "nul" and be accepted. The last name is a letter outside ASCII, whose bytes are allowed in a
  // value but not in a name.
  const std::pair<std::string, std::string> refused[] = {
      {"", "v"},        {"1A", "v"},         {"A-B", "v"},           {"A B", "v"},     {"A=B", "v"},
      {"A\n", "v"},     {"A", "line\nB=2"}, {"A", "carriage\rx"}, {"A", std::string("nul\0x", 5)}, {"A", "del\x7f"},
      {"\xc3\xa9", "v"},
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name + "=" + value);
    EXPECT_EQ(FunctionalCore::ChangeQALEnv(name, value, osdsRoot_, folder_, "f.txt", true), 132);
    // The fake tool creates this file whenever it runs, so its absence proves that nothing was
    // started.
    EXPECT_FALSE(fs::exists(Record("chqalenv")));
  }
  EXPECT_TRUE(LogHas("[ChangeQALEnv] The variable [A-B] is refused"));
}

TEST_F(EnvironmentFiles, ChangerFailures) {
  // The variable is acceptable, so the missing changer is what decides the result here.
  EXPECT_EQ(FunctionalCore::ChangeQALEnv("A", "1", osdsRoot_, folder_, "f.txt", false), 131);
  EXPECT_TRUE(LogHas("[ChangeQALEnv] The executable '" + osdsRoot_ +
                     "/code/bin/chqalenv' does not exist. The modification of the QALEnv is impossible."));
  FakeTool("chqalenv", 2);
  EXPECT_EQ(FunctionalCore::ChangeQALEnv("A", "1", osdsRoot_, folder_, "f.txt", false), 132);
  EXPECT_TRUE(LogHas("[ChangeQALEnv] QALEnv alteration by chqalenv failed (rc: 2)"));
  // Replaces the script that exited with 2, so the same code 132 now comes from the launch; the
  // log line tells the two apart.
  FakeTool("chqalenv", 0, false);
  EXPECT_EQ(FunctionalCore::ChangeQALEnv("A", "1", osdsRoot_, folder_, "f.txt", false), 132);
  EXPECT_TRUE(LogHas("[ChangeQALEnv] Failed to run the chqalenv command (["));
}

TEST_F(EnvironmentFiles, CopyNamesKeepTheirFormAndNeverRepeat) {
  // Date, time, a signed four-digit zone offset and one letter, then an optional counter such as
  // "_1" before the extension.
  const std::regex form(R"(qalenv_default\.\d{4}_\d{2}_\d{2}-\d{6}[+-]\d{4}[dsi](_\d+)?\.txt)");
  const std::string first = FunctionalCore::NewQalEnvFileName(folder_);
  const std::string second = FunctionalCore::NewQalEnvFileName(folder_);
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  // The calls follow each other at once, so the two names may well carry the same second and must
  // still differ.
  EXPECT_NE(first, second);
  // A file that exists already is not named again, even by another folder's
  // history.
  const std::string other = temp_ + "/other";
  fs::create_directories(other);
  const std::string third = FunctionalCore::NewQalEnvFileName(other);
  std::ofstream(other + "/" + third) << "";
  EXPECT_NE(FunctionalCore::NewQalEnvFileName(other), third);
}

}  // namespace
