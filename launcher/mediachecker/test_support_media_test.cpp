// The media helpers of the checker's tests: fixture media and runs of the
// checker, in this process and as the console program.
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"

namespace mediachecker_test {

std::string CheckerProgram() {
#ifdef MEDIACHECK_PROGRAM
  return MEDIACHECK_PROGRAM;
#else
  return std::string(TEST_BINARY_DIR) + "/ZYLInsMediaCheck";
#endif
}

void MakeMedium(const std::string& root, int volumes) {
  for (int v = 1; v <= volumes; ++v) {
    const std::string folder = root + "/" + std::to_string(v);
    WriteFile(folder + "/" + std::to_string(v) + ".txt", "volume " + std::to_string(v) + "\n");
    // Size and fill byte both depend on the volume, so the volumes differ in content: volume 1
    // gets 100001 bytes of 'b'.
    WriteFile(folder + "/data" + std::to_string(v) + ".bin", std::string(100000 + v, static_cast<char>('a' + v)));
    // The mixed case tells byte order from an order that ignores case: by bytes "B.txt" comes
    // before "a.txt".
    WriteFile(folder + "/B.txt", "upper");
    WriteFile(folder + "/a.txt", "lower");
    if (v == 1) {
      WriteFile(folder + "/a/inner.txt", "inner");
      // By bytes "/" (0x2F) sorts just before "0" (0x30), so "/a/inner.txt" precedes "/a0" when
      // whole paths are compared.
      WriteFile(folder + "/a0", "after the folder");
      WriteFile(folder + "/.vs/ignored.txt", "not listed");
    }
  }
}

std::string RunChecker(const std::vector<std::string>& arguments, int* status) {
  std::string command = ShellQuote(CheckerProgram());
  for (const std::string& argument : arguments) command += " " + ShellQuote(argument);
  // Standard error is merged in, so the returned text holds both streams.
  return RunCommand(command + " </dev/null 2>&1", status);
}

int RunInProcess(std::vector<std::string> arguments, std::string* output) {
  // The empty string takes the place of the program name, which the console program passes as its
  // first argument.
  arguments.insert(arguments.begin(), "");
  ZYLInsMediaChecker checker;
  testing::internal::CaptureStdout();
  checker.Execute(arguments);
  const std::string printed = testing::internal::GetCapturedStdout();
  if (output != nullptr) *output = printed;
  return checker.GetReturnVal();
}

void Generate(const std::string& cd1Path, const std::vector<std::string>& more) {
  std::vector<std::string> arguments = {"-generate", "-CD1Path", cd1Path, "-privKey", BuildPrivateKeyPath(), "-quiet"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  int status = -1;
  const std::string output = RunChecker(arguments, &status);
  // A failed assertion returns from this function only; the calling test runs on unless it checks
  // for the failure itself.
  ASSERT_EQ(status, 0) << output;
  // cd1Path must not end in a slash: the parent of "/m/1" is "/m", but that of "/m/1/" is "/m/1",
  // and the other volumes would be missed.
  const std::string root = std::filesystem::path(cd1Path).parent_path().string();
  std::vector<std::string> manifests;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "MediaContent.xml" && entry.is_regular_file()) {
      manifests.push_back(entry.path().string());
    }
  }
  ExpectWellFormedXml(manifests);
}

void ExpectWellFormedXml(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    int status = -1;
    const std::string output = RunCommand("xmllint --noout " + ShellQuote(path) + " 2>&1", &status);
    // EXPECT rather than ASSERT, so one malformed file does not keep the later ones from being
    // examined.
    EXPECT_EQ(status, 0) << path << ": " << output;
  }
}

}  // namespace mediachecker_test
