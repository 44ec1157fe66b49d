#include "launcher/install/medium_programs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "launcher/core/core_test_support.h"

namespace {

namespace fs = std::filesystem;

class MediumProgramsTest : public core_testing::CoreTest {};

// Every kind of program is found at any depth of the tree, and nothing
// else: a Windows program name in any letter case, a file with an execute
// bit, an ELF file without one, and a link (never followed, checked as a
// file). A folder that cannot be listed is counted in.
TEST_F(MediumProgramsTest, EveryProgramOfTheTreeAndNothingElse) {
  const std::string medium = root_ + "/Medium";
  fs::create_directories(medium + "/1/a/b/c");
  core_testing::WriteFile(medium + "/1/1.txt", "volume 1\n");
  core_testing::WriteFile(medium + "/1/SETUP.EXE", "MZ");
  core_testing::WriteFile(medium + "/1/a/b/c/plugin.so", "x");
  core_testing::WriteFile(medium + "/1/a/b/c/data.bin", "data");
  core_testing::WriteFile(medium + "/1/a/run", "#!/bin/sh\n");
  fs::permissions(medium + "/1/a/run", fs::perms::owner_exec, fs::perm_options::add);
  core_testing::WriteFile(medium + "/1/a/elf", std::string("\x7F" "ELF", 4) + "rest");
  core_testing::WriteFile(medium + "/1/a/notes.dll.txt", "not a program");
  fs::create_symlink("/bin", medium + "/1/a/link");
  fs::create_directories(medium + "/1/closed/inside");
  std::vector<std::string> expected = {medium + "/1/SETUP.EXE", medium + "/1/a/b/c/plugin.so",
                                       medium + "/1/a/run",     medium + "/1/a/elf",
                                       medium + "/1/a/link"};
  // Root lists any folder: the unreadable one is only made so for others.
  if (::geteuid() != 0) {
    fs::permissions(medium + "/1/closed", fs::perms::none);
    expected.push_back(medium + "/1/closed");
  }
  std::vector<std::string> programs = MediumPrograms::List(medium);
  if (::geteuid() != 0) fs::permissions(medium + "/1/closed", fs::perms::owner_all);
  std::sort(programs.begin(), programs.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(programs, expected);
}

// A medium whose top folder cannot be listed hides whatever it holds: it is
// counted in as its folders are.
TEST_F(MediumProgramsTest, ATopFolderThatCannotBeListedIsCountedIn) {
  const std::string absent = root_ + "/absent";
  EXPECT_EQ(MediumPrograms::List(absent), std::vector<std::string>{absent});
}

}  // namespace
