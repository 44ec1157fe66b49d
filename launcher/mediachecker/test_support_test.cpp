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

namespace {

// Every test program of the checker runs in a temporary folder of its own
// (TMPDIR): a check without "-xml" writes its report into one fixed folder of
// the account in the temporary folder, which test programs running side by
// side as one account would otherwise share.
class PrivateTemporaryFolder : public testing::Environment {
 public:
  void SetUp() override {
    if (platform::MakePrivateTemporaryFolder("mediachecker_tmp_", m_path)) std::abort();
    // Others may pass through it (not list it), as through /tmp: tests run
    // the checker as another account on the test folders made inside it.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec);
    setenv("TMPDIR", m_path.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }

 private:
  std::string m_path;
};

[[maybe_unused]] testing::Environment* const kPrivateTemporaryFolder =
    testing::AddGlobalTestEnvironment(new PrivateTemporaryFolder);

}  // namespace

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
