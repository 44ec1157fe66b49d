/*
 * Runs the option checks on parsed argument lists and compares error messages, loaded keys and the
 * files that the checks create or empty. `OptionChecks` takes a list through the parser and then
 * through the checks in their usual order, stopping before the volume discovery, so most cases
 * need no medium on disk. The key test goes further: it generates unsuitable keys and also starts
 * complete runs to see that nothing gets signed with them. Temporary folders hold the test's own
 * files, but the default report goes to the account's real report folder.
 */
#include "launcher/mediachecker/zyl_ins_media_checker_option_verifier.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_parser.h"
#include "launcher/mediachecker/zyl_ins_msg.h"

using mediachecker_test::TempFolder;
using mediachecker_test::WriteFile;

namespace fs = std::filesystem;

namespace {

// Parses the arguments, then runs the option checks up to the volume
// discovery; gives the error message.
std::string OptionChecks(ZYLInsMediaChecker& checker, std::vector<std::string> args, bool keepReportFolder = false) {
  // Fills the place of the program's name, which the parser skips.
  args.insert(args.begin(), "");
  ZYLInsMediaCheckerOptionParser parser(checker);
  parser.StartParser(args);
  EXPECT_EQ(parser.GetOptionReturnVal(), 0);
  ZYLInsMediaCheckerOptionVerifier verifier(checker);
  testing::internal::CaptureStdout();
  // Repeats the order and the conditions of `StartVerification` without its last step. A change to
  // the sequence there has to be made here too, or these tests will check another order than real
  // runs use.
  const bool passed = verifier.CheckXMLOption() && verifier.CheckPrivKey() && verifier.CheckPubKey() &&
                      verifier.CheckForOptionN() && verifier.CheckRelInfoOption() && verifier.CheckCDsOption() &&
                      (checker.GetRefDir().empty() || (checker.IsGenerateMode() ? verifier.CheckRefDirOptionGenerate()
                                                                                : verifier.CheckRefDirOptionCheck()));
  testing::internal::GetCapturedStdout();
  // Holds for each list tried here: a failed check has left a message, and a passed one has left
  // none.
  EXPECT_EQ(passed, checker.GetErrorMessage().empty());
  // Check mode without "-xml" creates the default report folder; it is removed here unless the
  // caller still wants to look at it.
  if (!keepReportFolder && !checker.GetDefaultReportFolder().empty()) fs::remove_all(checker.GetDefaultReportFolder());
  return checker.GetErrorMessage();
}

}  // namespace

TEST(OptionVerifierTest, FailuresOfTheOptionChecks) {
  TempFolder folder;
  // The generate cases need a key that `CheckPrivKey` accepts, or they would fail there before
  // reaching the check they are about.
  const std::string key = mediachecker_test::BuildPrivateKeyPath();
  WriteFile(folder.Path() + "/rel.xml", "<R/>");
  fs::create_directories(folder.Path() + "/dir");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string p = folder.Path();
  const std::vector<Case> cases = {
      {{"-privKey", key},
       "{ZYLInsMediaCheckerOptionVerifier::CheckPrivKey}: The '-privKey' option is useless in check mode and must not "
       "be used when not in generate mode!"},
      {{"-generate", "-privKey", key, "-2", p},
       "{ZYLInsMediaCheckerOptionVerifier::CheckForOptionN}: Invalid argument combination! [-generate] cannot be used "
       "with [-n]."},
      {{"-relinfo", p + "/rel.xml"},
       "{ZYLInsMediaCheckerOptionVerifier::CheckRelInfoOption}: Invalid argument combination! [-relinfo] must be used "
       "with [-generate]."},
      {{"-generate", "-privKey", key, "-relinfo", p + "/dir"},
       "{ZYLInsMediaCheckerOptionVerifier::CheckRelInfoOption}: The path given for the relInfo isn't a file! \"" + p +
           "/dir\""},
      {{"-generate", "-privKey", key, "-cds", "2"},
       "{ZYLInsMediaCheckerOptionVerifier::CheckCDsOption}: Invalid argument combination! [-generate] cannot be used "
       "with [-cds]."},
      {{"-xml", p + "/missing/report.xml"},
       "{ZYLInsMediaCheckerOptionVerifier::CheckXMLOption}: -xml: unable to write to \"" + p + "/missing/report.xml\""},
      {{"-generate", "-privKey", p + "/nokey.pem"},
       "{ZYLInsMediaChecker::PEM_to_EVP_PKEY}: Error when creating the private key from file, cannot open file: " + p +
           "/nokey.pem"},
      {{"-refDir", p + "/noref"},
       "{ZYLInsMediaCheckerOptionVerifier::CheckRefDirOptionCheck}: \"" + p +
           "/noref/1/0data/MediaContent.xml\" input file is missing or cannot be access."},
  };
  for (const Case& c : cases) {
    // The settings and the error message live in the checker, so each case starts with a new one.
    ZYLInsMediaChecker checker;
    EXPECT_EQ(OptionChecks(checker, c.args), c.message);
  }
}

TEST(OptionVerifierTest, MissingRelInfoFileGivesTheFileTypeQueryText) {
  TempFolder folder;
  ZYLInsMediaChecker checker;
  const std::string message = OptionChecks(
      checker, {"-generate", "-privKey", mediachecker_test::BuildPrivateKeyPath(), "-relinfo", folder.Path() + "/no"});
  // The message is searched for the path alone, so its wording is not fixed by this test.
  EXPECT_NE(message.find(folder.Path() + "/no"), std::string::npos) << message;
  EXPECT_EQ(checker.GetRelInfoPath(), "");
}

TEST(OptionVerifierTest, ReportPaths) {
  {
    // Generate mode without -xml opens nothing.
    ZYLInsMediaChecker checker;
    EXPECT_EQ(OptionChecks(checker, {"-generate", "-privKey", mediachecker_test::BuildPrivateKeyPath()}), "");
    EXPECT_EQ(checker.GetXMLPath(), "");
    EXPECT_NE(checker.GetPrivKey(), nullptr);
  }
  {
    // Check mode without -xml: the default report in the account's private
    // report folder, created empty at once; the built-in public key is
    // loaded.
    ZYLInsMediaChecker checker;
    // Keeps the report folder, which the expectations below look at; it is removed at the end of
    // the block.
    EXPECT_EQ(OptionChecks(checker, {}, true), "");
    const fs::path report = checker.GetXMLPath();
    EXPECT_EQ(report.filename(), "MediaCheck_report.xml");
    EXPECT_TRUE(fs::is_regular_file(report));
    EXPECT_EQ(fs::file_size(report), 0u);
    // Access for the owner alone, mode 0700: other ordinary accounts can neither list the folder
    // nor put anything into it.
    EXPECT_EQ(fs::status(report.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(report.parent_path(), fs::path(checker.GetDefaultReportFolder()));
    EXPECT_NE(checker.GetPubKey(), nullptr);
    fs::remove_all(report.parent_path());
  }
  {
    // A given report file is emptied.
    TempFolder folder;
    WriteFile(folder.Path() + "/r.xml", "old");
    ZYLInsMediaChecker checker;
    EXPECT_EQ(OptionChecks(checker, {"-xml", folder.Path() + "/r.xml"}), "");
    EXPECT_EQ(fs::file_size(folder.Path() + "/r.xml"), 0u);
  }
}

TEST(OptionVerifierTest, DefaultKeyFileIsAnnouncedBesideTheProgramFolder) {
  ZYLInsMediaChecker checker;
  checker.SetGenerateMode(true);
  ZYLInsMediaCheckerOptionVerifier verifier(checker);
  testing::internal::CaptureStdout();
  // Fails because no usable key lies at the default place. The path is set and the notice printed
  // before loading is tried, so both can still be checked.
  EXPECT_FALSE(verifier.CheckPrivKey());
  const std::string output = testing::internal::GetCapturedStdout();
  // /proc/self/exe links to the running test program, which ties this test to Linux.
  const fs::path programFolder = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(checker.GetPrivKeyPath(), (programFolder.parent_path() / "ZYLInsMediaCheck.pem").string());
  EXPECT_EQ(output, "No private key specified. We'll try to use a default key found here : \"" +
                        checker.GetPrivKeyPath() + "\"\n");
}

TEST(OptionVerifierTest, ReferenceDirectoryOfGenerateModeGetsAnEmptyManifest) {
  TempFolder folder;
  ZYLInsMediaChecker checker;
  // The folder "/ref" does not exist beforehand, so the check has to create the whole chain down
  // to 0data.
  EXPECT_EQ(OptionChecks(checker, {"-generate", "-privKey", mediachecker_test::BuildPrivateKeyPath(), "-refDir",
                                   folder.Path() + "/ref"}),
            "");
  EXPECT_TRUE(fs::is_regular_file(folder.Path() + "/ref/1/0data/MediaContent.xml"));
}

TEST(OptionVerifierTest, GenerateModeSignsOnlyWithTheKeyThatChecksAccept) {
  // An empty path means that the build has no private key, and the last part of the test, which
  // signs with it, could not run.
  if (mediachecker_test::BuildPrivateKeyPath().empty()) GTEST_SKIP() << "no private key in this build";
  TempFolder folder;
  struct Case {
    const char* name;
    std::string options;
  };
  // Each key fails another part of the condition: the first the RSA type, the second the size of
  // 3072 bits, the third the comparison with the built-in key.
  const Case cases[] = {
      {"ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
      {"rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"},
      {"rsa3072", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072"},  // not the built-in key's other half
  };
  const std::string root = folder.Path() + "/media";
  mediachecker_test::MakeMedium(root, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = folder.Path() + "/" + c.name + ".pem";
    int status = -1;
    // Needs the openssl command line tool. Its error output is discarded, so the exit status is
    // what shows that no key was made.
    mediachecker_test::RunCommand("openssl genpkey " + c.options + " -out " + mediachecker_test::ShellQuote(key) +
                                      " 2>/dev/null",
                                  &status);
    ASSERT_EQ(status, 0);
    ZYLInsMediaChecker checker;
    EXPECT_EQ(OptionChecks(checker, {"-generate", "-privKey", key}),
              "{ZYLInsMediaCheckerOptionVerifier::CheckPrivKey}: The key in \"" + key +
                  "\" is not the 3072 bit RSA key whose public half the checker holds: no check would accept what "
                  "it signs.");
    EXPECT_EQ(checker.GetPrivKey(), nullptr);
    std::string output;
    // The same key is also tried in a complete run, which must end with 2 and leave no manifest:
    // the refusal has to come before anything is written to the medium.
    EXPECT_EQ(mediachecker_test::RunInProcess({"-generate", "-CD1Path", root + "/1", "-privKey", key}, &output), 2);
    EXPECT_FALSE(fs::exists(root + "/1/0data/MediaContent.xml")) << output;
  }
  // The key that belongs to the built-in public key signs.
  mediachecker_test::Generate(root + "/1");
  // The same medium gets its manifest with the right key, which shows that the refusals above were
  // due to the keys and not to the medium.
  EXPECT_TRUE(fs::exists(root + "/1/0data/MediaContent.xml"));
}
