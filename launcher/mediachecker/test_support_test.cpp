// The helpers of the media checker's tests (a test file, so that they stay out
// of the library).
#include "launcher/mediachecker/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/temp_dir.h"

namespace mediachecker_test {

TempFolder::TempFolder() {
  if (platform::MakePrivateTemporaryFolder("mediachecker_test_", m_path)) std::abort();
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RunCommand(const std::string& command, int* status) {
  TempFolder folder;
  const std::string outputPath = folder.Path() + "/output";
  // The shell reports the command's exit status as its own, in the low byte
  // of a wait status; system() gives that wait status.
  const int rc = std::system(("( " + command + " ) > " + ShellQuote(outputPath)).c_str());
  if (status != nullptr) *status = (rc >= 0 && (rc & 0x7f) == 0) ? (rc >> 8) & 0xff : -1;
  return ReadFile(outputPath);
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string BuildPrivateKeyPath() {
#ifdef MEDIACHECK_TEST_PRIVATE_KEY
  return MEDIACHECK_TEST_PRIVATE_KEY;
#else
  return {};
#endif
}

std::string BuildPublicKeyPath() {
#ifdef MEDIACHECK_TEST_PUBLIC_KEY
  return MEDIACHECK_TEST_PUBLIC_KEY;
#else
  return {};
#endif
}

}  // namespace mediachecker_test

TEST(TestSupportTest, CommandOutputAndStatus) {
  int status = -1;
  EXPECT_EQ(mediachecker_test::RunCommand("printf %s " + mediachecker_test::ShellQuote("it's"), &status), "it's");
  EXPECT_EQ(status, 0);
}
