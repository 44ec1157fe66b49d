/*
 * Runs the page dump against real folders: a test sets the environment variable, builds the dump
 * from it, writes pages and reads the resulting files back from the process's folder. That folder
 * and the numbering are process-wide state in the exchange dump, so the fixture resets them around
 * each test. The variable must be set before FromEnvironment, which reads it once when the dump is
 * made.
 */
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_page_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"

namespace {

class ZYLSysDlgPageDumpTest : public ::testing::Test {
 protected:
  // Without this reset a folder chosen by an earlier test would still be in force and the file
  // numbers would carry on from it.
  ZYLSysDlgPageDumpTest() { ZYLSysExchangeDump::ResetProcessState(); }
  ~ZYLSysDlgPageDumpTest() override {
    unsetenv("ZYLSysDlgTraceFilePath");
    ZYLSysExchangeDump::ResetProcessState();
  }
  // The dump files of the process's folder, in name order.
  static std::vector<std::filesystem::path> Dumps() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(ZYLSysExchangeDump::ProcessFolder())) {
      files.push_back(entry.path());
    }
    // Directory iteration has no defined order. The names begin with a zero-padded number, so
    // sorting by name gives the order of writing.
    std::sort(files.begin(), files.end());
    return files;
  }
  http_testing::ScratchFolder scratch_;
};

TEST_F(ZYLSysDlgPageDumpTest, WritesEachPageAsAPrivateNumberedFile) {
  setenv("ZYLSysDlgTraceFilePath", (scratch_.Path() + "/trace").c_str(), 1);
  const std::unique_ptr<ZYLSysDlgPageDump> dump = ZYLSysDlgPageDump::FromEnvironment();
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(dump->Write("<p>caf\xC3\xA9</p>"), 0);
  // An empty page still uses up a number and leaves a file, hence the two files expected below.
  EXPECT_EQ(dump->Write(""), 0);
  const std::vector<std::filesystem::path> files = Dumps();
  ASSERT_EQ(files.size(), 2u);
  // After a reset the first page gets number 2 and the next 3, as Write advances the number before
  // it appends.
  EXPECT_EQ(files[0].filename().string().rfind("0000000002__", 0), 0u) << files[0];
  EXPECT_EQ(files[1].filename().string().rfind("0000000003__", 0), 0u) << files[1];
  for (const auto& file : files) {
    EXPECT_TRUE(file.filename().string().ends_with("__Webpage.html")) << file;
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << file;
  }
  std::ifstream in(files[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<p>caf\xC3\xA9</p>");
  struct stat folder {};
  ASSERT_EQ(::lstat(ZYLSysExchangeDump::ProcessFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// The markup script's result as the browser host gives it: JSON text.
TEST_F(ZYLSysDlgPageDumpTest, ScriptResults) {
  setenv("ZYLSysDlgTraceFilePath", scratch_.Path().c_str(), 1);
  const std::unique_ptr<ZYLSysDlgPageDump> dump = ZYLSysDlgPageDump::FromEnvironment();
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(dump->WriteScriptResult(R"("<p class=\"a\">caf\u00e9<\/p>\n")"), 0);
  for (const char* refused : {"[1]", "null", "\"unterminated", "{\"a\":\"b\"}", ""}) {
    EXPECT_EQ(dump->WriteScriptResult(refused), E_INVALIDARG) << refused;
  }
  // The refused results return before Write is reached, so the single file is the one from the
  // valid string.
  ASSERT_EQ(Dumps().size(), 1u);
  std::ifstream in(Dumps()[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<p class=\"a\">caf\xC3\xA9</p>\n");
}

TEST_F(ZYLSysDlgPageDumpTest, AHugePageIsCut) {
  setenv("ZYLSysDlgTraceFilePath", scratch_.Path().c_str(), 1);
  const std::unique_ptr<ZYLSysDlgPageDump> dump = ZYLSysDlgPageDump::FromEnvironment();
  ASSERT_NE(dump, nullptr);
  // Cutting is not an error: 8388708 bytes go in, the result is 0 and the file holds the first
  // 8388608.
  EXPECT_EQ(dump->Write(std::string(kZYLSysDlgPageDumpMax + 100, 'x')), 0);
  ASSERT_EQ(Dumps().size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(Dumps()[0]), kZYLSysDlgPageDumpMax);
}

// No dump without the variable, with an empty one, or where no private
// folder can be made (a file in the base's place, another account's
// world-writable folder as the process's folder's place is the exchange
// dump's own test).
TEST_F(ZYLSysDlgPageDumpTest, NoDumpWithoutAUsableFolder) {
  unsetenv("ZYLSysDlgTraceFilePath");
  EXPECT_EQ(ZYLSysDlgPageDump::FromEnvironment(), nullptr);
  setenv("ZYLSysDlgTraceFilePath", "", 1);
  EXPECT_EQ(ZYLSysDlgPageDump::FromEnvironment(), nullptr);
  const std::string file = scratch_.Write("plain", "x");
  setenv("ZYLSysDlgTraceFilePath", file.c_str(), 1);
  EXPECT_EQ(ZYLSysDlgPageDump::FromEnvironment(), nullptr);
  // A failed attempt must not leave a process folder behind in the shared state.
  EXPECT_TRUE(ZYLSysExchangeDump::ProcessFolder().empty());
}

}  // namespace
