/*
 * Runs the media checker on a freshly generated two-volume medium and compares its exit code, its
 * console text and the error stored in its report with what a given change to the medium should
 * cause. Each test starts from a medium that passes, alters files, manifests or folder names, and
 * then starts the checker as a separate program or inside the test process. In the checks made
 * here, exit code 0 is a pass, 1 means the check ended with findings, and 2 means it could not be
 * completed or an option was wrong. Tests that need an altered but validly signed manifest sign it
 * again, so that the check gets past the signature to the file lists.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "launcher/foundation/xml_reader.h"
#include "launcher/foundation/xml_writer.h"
#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"

using namespace mediachecker_test;

namespace fs = std::filesystem;

namespace {

// sha256sum prints the 64 hex digits of the digest before the file name, so the first 64
// characters are the hash. It is computed outside the checker, so the expected text does not
// depend on the checker's own hashing.
std::string Sha256(const std::string& path) { return RunCommand("sha256sum " + ShellQuote(path)).substr(0, 64); }

// The Value of the report's VorbError, or "(none)".
std::string ReportError(const std::string& report) {
  std::ifstream in(report, std::ios::binary);
  XML::Reader reader(in);
  const XML::ElementPtr root = reader.Parse()->root;
  // The entries are read from the root's first child element, which must exist. A VorbError
  // without a Value gives an empty string, which stays distinct from "(none)".
  for (const XML::ElementPtr& entry : root->GetChildElements()[0]->GetChildElements()) {
    if (entry->GetName() == "VorbError") return entry->GetAttribute("Value", "");
  }
  return "(none)";
}

// Replaces only the first occurrence. The ASSERT leaves this helper alone: when the text is absent
// the file stays as it was and the calling test runs on, already marked as failed.
void ReplaceInFile(const std::string& path, const std::string& what, const std::string& with) {
  std::string text = ReadFile(path);
  const std::size_t at = text.find(what);
  ASSERT_NE(at, std::string::npos) << what;
  text.replace(at, what.size(), with);
  WriteFile(path, text);
}

// Fixture holding one temporary medium and one report path. GoogleTest builds a new fixture object
// for each test, so damage done to the medium in one test does not reach another.
class CheckTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without a private key nothing can be signed. Skipping in SetUp also keeps the test body from
    // running on a medium that was never made.
    if (mediachecker_test::BuildPrivateKeyPath().empty()) GTEST_SKIP() << "no private key in this build";
    m_root = m_folder.Path() + "/media";
    m_report = m_folder.Path() + "/report.xml";
    MakeMedium(m_root, 2);
    // Generation comes after the medium's files are in place, so files and manifests agree at the
    // start of every test and each later change is a difference.
    Generate(m_root + "/1");
  }

  // Volume 1's manifest changed by `edit` (given volume 1's CD element) and
  // signed again with the signing key.
  void Resign(const std::function<void(const XML::ElementPtr& cd1)>& edit) {
    const std::string manifest = m_root + "/1/0data/MediaContent.xml";
    std::ifstream in(manifest, std::ios::binary);
    XML::Reader reader(in);
    const XML::ElementPtr media = reader.Parse()->root;
    // Picks by position what the checker finds by name: the second child of the root is the CDs
    // list, and its first child is volume 1. The edit has to come before the signing, because the
    // signature covers the edited content. Volume 2's packageHash keeps naming the earlier
    // signature, so a check that got as far as volume 2 would end there; the tests that use this
    // expect the check to end in volume 1.
    edit(media->GetChildElements()[1]->GetChildElements()[0]);
    ZYLInsMediaChecker signer;
    signer.SetPrivKey(signer.PEM_to_EVP_PKEY(BuildPrivateKeyPath(), ZYLInsMediaChecker::KeyKind::Private));
    ASSERT_TRUE(signer.AddHashCheckSumToElement(media));
    XML::Writer writer;
    WriteFile(manifest, writer.ToString(*media, true));
    ExpectWellFormedXml({manifest});
  }

  // The console checker on the medium, as a user runs it.
  int Check(std::string* output = nullptr, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-CD1Path", m_root + "/1", "-xml", m_report, "-nogui"};
    args.insert(args.end(), more.begin(), more.end());
    // Starts at a value that no test expects, so a run that sets no status cannot pass for one of
    // the checker's exit codes.
    int status = -1;
    const std::string printed = RunChecker(args, &status);
    if (output != nullptr) *output = printed;
    // Some runs may leave no report, so it is only examined when present. All calls within a test
    // share the path, and ReportError therefore reads what the latest run left there.
    if (fs::exists(m_report)) ExpectWellFormedXml({m_report});
    return status;
  }

  TempFolder m_folder;
  std::string m_root;
  std::string m_report;
};

}  // namespace

TEST_F(CheckTest, PristineMediumPasses) {
  std::string output;
  EXPECT_EQ(Check(&output), 0) << output;
  EXPECT_NE(output.find("{Checker Mode}\n\n{CD to check: all}\n\n{Custom Xml report file: " + m_report +
                        "}\n\n{CD1 path: " + m_root + "/1}\n\n<Media Volume 1>\n\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("[CD1] ( 33%)\t/B.txt\n"), std::string::npos) << output;
  // Check() ends its closing line with four line breaks, while five are expected here before the
  // next text. The volume heading gains one in the same way.
  EXPECT_NE(output.find("{Finalizing verifications...}\n\n\n\n\nMedia check completed.\n\n\n\nStatus: PASSED."),
            std::string::npos);
  EXPECT_EQ(ReportError(m_report), "(none)");
}

TEST_F(CheckTest, FindingsOfChangedAddedAndDeletedFiles) {
  WriteFile(m_root + "/1/a.txt", "changed");
  WriteFile(m_root + "/2/new.txt", "added");
  // Files under .vs are left out of the collection, so this one must not show up as unexpected.
  WriteFile(m_root + "/2/.vs/x", "ignored");
  fs::remove(m_root + "/2/B.txt");
  std::string output;
  EXPECT_EQ(Check(&output), 1) << output;
  // Findings are joined without a separator: only the "corrupted" one ends in a line break, so the
  // next "[CD2]" directly follows "media." Volumes come in order, and paths within a volume in
  // byte order, which puts "/B.txt" before "/new.txt". The expected hash is that of "lower", the
  // text a.txt held when the manifest was made.
  const std::string findings = "[CD1] \"/a.txt\" File's content corrupted " + Sha256(m_root + "/1/a.txt") +
                               " retrieved " + RunCommand("printf lower | sha256sum").substr(0, 64) +
                               " expected.\n[CD2] \"/B.txt\" File cannot be found on media.[CD2] \"/new.txt\" "
                               "Unexpected file on this media.";
  EXPECT_EQ(ReportError(m_report), findings);
  EXPECT_NE(output.find("Status: FAILED.\n\n\n\nA report file has been written to " + m_report + "\n"),
            std::string::npos);
}

TEST_F(CheckTest, UnsignedOrTamperedManifestFails) {
  const std::string manifest = m_root + "/1/0data/MediaContent.xml";
  const std::string original = ReadFile(manifest);

  // Changing a listed hash breaks the signature.
  const std::size_t at = original.find("hash=\"") + 6;
  std::string tampered = original;
  // Swaps the first digit of the hash for one that surely differs: a '0' becomes '1', anything
  // else becomes '0'. The manifest stays well formed, so only the signature can object.
  tampered[at] = tampered[at] == '0' ? '1' : '0';
  WriteFile(manifest, tampered);
  EXPECT_EQ(Check(nullptr, {"-noUserInput"}), 2);
  EXPECT_EQ(ReportError(m_report),
            "{ZYLInsMediaChecker::CheckForCD1MediaContentCorruption}: CD1's MediaContent has been corrupted ");

  // A hash sum in the unsigned form of older checkers is never verified.
  const std::size_t start = original.find("ZYLHachageSomme=\"") + 17;
  std::string unsignedForm = original;
  // The 17 added above is the length of the attribute name with its equals sign and opening quote,
  // so the replacement covers just the value up to its closing quote.
  unsignedForm.replace(start, original.find('"', start) - start, "SHA256_v1_" + std::string(64, '0'));
  WriteFile(manifest, unsignedForm);
  EXPECT_EQ(Check(nullptr, {"-noUserInput"}), 2);
  EXPECT_EQ(ReportError(m_report),
            "{ZYLInsMediaChecker::CheckForCD1MediaContentCorruption}: CD1's MediaContent has been corrupted The "
            "MediaContent.xml does not seem to have been signed, perhaps it was generated with an older version.\n");

  // Without the attribute.
  std::string bare = original;
  // Positions found in the original also hold for this fresh copy. The erased range runs from the
  // space before the name through the closing quote, which leaves a well-formed tag.
  bare.erase(bare.find(" ZYLHachageSomme=\""), original.find('"', start) + 1 - bare.find(" ZYLHachageSomme=\""));
  WriteFile(manifest, bare);
  EXPECT_EQ(Check(nullptr, {"-noUserInput"}), 2);
  EXPECT_EQ(ReportError(m_report),
            "{ZYLInsMediaChecker::CheckForCD1MediaContentCorruption}: Error, CD1's MediaContent doesn't have a "
            "HashSum attribute!");

  // Re-indenting keeps the signature valid.
  std::string reindented = original;
  // Turns the first two spaces of each line's indentation into a tab. Three characters become two,
  // so the search resumes at p + 2, just behind the tab.
  for (std::size_t p = reindented.find("\n  "); p != std::string::npos; p = reindented.find("\n  ", p + 2)) {
    reindented.replace(p, 3, "\n\t");
  }
  WriteFile(manifest, reindented);
  EXPECT_EQ(Check(nullptr, {"-noUserInput"}), 0);
}

TEST_F(CheckTest, OtherVolumeManifestMustNameVolume1) {
  // This edit also spoils volume 2's own signature, but the checker compares packageHash first, so
  // the message about the two values not corresponding is the one printed.
  ReplaceInFile(m_root + "/2/0data/MediaContent.xml", "packageHash=\"ZYLHachageSomme=", "packageHash=\"");
  std::string output;
  EXPECT_EQ(Check(&output, {"-noUserInput"}), 2) << output;
  EXPECT_NE(output.find("CD1's ZYLHachageSomme and CD2's packageHash do not correspond.\n"), std::string::npos);
  EXPECT_NE(output.find("CD2 was not found next to the CD1.\n\n\n\n"), std::string::npos);
  EXPECT_EQ(ReportError(m_report),
            "{ZYLInsMediaChecker::Check}: CD2's MediaContent is missing or corrupted, the volume was not checked.");
}

TEST_F(CheckTest, MissingVolumeWithStandardInputClosedEndsThePrompt) {
  fs::remove_all(m_root + "/2");
  std::string output;
  // RunChecker closes standard input; the prompt must not wait.
  EXPECT_EQ(Check(&output), 2) << output;
  // Without -noUserInput the prompt shows its choices, but with no input to read it must give up,
  // and the run ends with 2 as an incomplete check.
  EXPECT_NE(output.find("CD2 was not found next to the CD1. Please specify it's custom path\n\n\n\n[1]Cancel\n"
                        "[2]Custom Path\n"),
            std::string::npos)
      << output;
}

TEST_F(CheckTest, SelectedVolumeOnlyButVolume1ManifestAlwaysVerified) {
  WriteFile(m_root + "/1/a.txt", "changed");
  // Volume 1 is not selected, so its changed a.txt goes unseen and the result is 0. The edit below
  // gives 2 even so, because volume 1's manifest is verified before the loop over the selected
  // volumes starts.
  EXPECT_EQ(Check(nullptr, {"-cds", "2"}), 0);
  ReplaceInFile(m_root + "/1/0data/MediaContent.xml", "cdid=\"1\"", "cdid=\"9\"");
  EXPECT_EQ(Check(nullptr, {"-cds", "2", "-noUserInput"}), 2);
}

TEST_F(CheckTest, OptionErrorsAndHelp) {
  std::string output;
  int status = -1;
  output = RunChecker({"-bogus"}, &status);
  EXPECT_EQ(status, 2);
  // rfind with position 0 can only match at the very start, so this tests for a prefix.
  EXPECT_EQ(output.rfind("\n\nError\n-bogus: invalid argument\nMedia check completed.", 0), 0u) << output;

  // Clears the path first, so that a report found afterwards could only come from the help run.
  fs::remove(m_report);
  output = RunChecker({"-h", "-xml", m_report}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output.rfind("Quorvane Media Checker\n", 0), 0u);
  EXPECT_FALSE(fs::exists(m_report));
}

// Without "-xml" the report goes to one fixed private folder of the account
// in the temporary folder: runs one after the other reuse it, and the last
// report is there, instead of one new folder per run.
TEST_F(CheckTest, RunsWithoutAReportPathShareOneReportFolder) {
  const std::string temporary = m_folder.Path() + "/tmp";
  fs::create_directories(temporary);
  WriteFile(m_root + "/1/a.txt", "changed");
  const char* const before = getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer getenv returned; later that
  // pointer is only compared with null.
  const std::string previous = before != nullptr ? before : "";
  setenv("TMPDIR", temporary.c_str(), 1);
  for (int run = 0; run < 3; ++run) {
    int status = -1;
    const std::string output = RunChecker({"-CD1Path", m_root + "/1", "-nogui"}, &status);
    // An EXPECT rather than an ASSERT, so a failure does not leave the test before TMPDIR is
    // restored.
    EXPECT_EQ(status, 1) << output;
  }
  if (before != nullptr) {
    setenv("TMPDIR", previous.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(temporary)) folders.push_back(entry.path().filename().string());
  // Has to be an ASSERT, since the lines below take the first folder. Comparing the whole list
  // also shows that three runs left nothing else behind.
  ASSERT_EQ(folders, std::vector<std::string>{"MediaCheck_" + std::to_string(geteuid())});
  const std::string report = temporary + "/" + folders.front() + "/MediaCheck_report.xml";
  EXPECT_NE(ReportError(report).find("\"/a.txt\" File's content corrupted"), std::string::npos);
  // The mask keeps just the nine permission bits, which must be 0700: full access for the owner
  // and none for others.
  EXPECT_EQ(fs::status(temporary + "/" + folders.front()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(CheckTest, DaemonArgumentListInProcess) {
  const std::string report = m_folder.Path() + "/daemon.xml";
  const std::vector<std::string> daemonArgs = {"-xml",   report,         "-CD1Path", m_root + "/1",
                                               "-nogui", "-noUserInput", "-cds",     "1"};
  EXPECT_EQ(RunInProcess(daemonArgs), 0);
  EXPECT_EQ(ReportError(report), "(none)");
  WriteFile(m_root + "/1/a/inner.txt", "changed");
  EXPECT_EQ(RunInProcess(daemonArgs), 1);
  // Volume 2 is not checked.
  WriteFile(m_root + "/1/a/inner.txt", "inner");
  fs::remove(m_root + "/2/a.txt");
  EXPECT_EQ(RunInProcess(daemonArgs), 0);
}

TEST_F(CheckTest, LinksDevicesAndForeignNamesAreFindings) {
  fs::create_symlink(m_root + "/1/a.txt", m_root + "/1/link");
  int status = -1;
  RunCommand("mkfifo " + ShellQuote(m_root + "/2/fifo"), &status);
  ASSERT_EQ(status, 0);
  // The byte 0xFF occurs in no valid UTF-8 text. The report is expected to spell it out as the
  // four characters \xFF, which keeps the report itself valid.
  WriteFile(m_root + "/2/bad\xff.bin", "x");
  const std::string report = m_folder.Path() + "/walk.xml";
  EXPECT_EQ(RunInProcess({"-CD1Path", m_root + "/1", "-nogui", "-noUserInput", "-xml", report}), 1);
  EXPECT_EQ(ReportError(report),
            "[CD1] \"/link\" Symbolic link, not checked.[CD2] \"/bad\\xFF.bin\" Name is not valid UTF-8, not "
            "checked.[CD2] \"/fifo\" Device, pipe or socket, not checked.");
}

TEST_F(CheckTest, RelaunchFromACopyReportsTheCopysOutcome) {
  // Volume 1 not in a folder named "1": the console checker hands over to a
  // copy of itself and takes the copy's exit code.
  fs::rename(m_root + "/1", m_root + "/disc");
  fs::rename(m_root + "/2", m_root + "/vol2");
  std::string output;
  int status = -1;
  // Neither folder is named after its volume number any more, so volume 2 is passed explicitly
  // with -2.
  output = RunChecker({"-CD1Path", m_root + "/disc", "-2", m_root + "/vol2", "-xml", m_report, "-nogui"}, &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("{Checker Mode}"), std::string::npos) << output;
  EXPECT_NE(output.find("Status: PASSED."), std::string::npos);

  WriteFile(m_root + "/disc/a.txt", "changed");
  output = RunChecker({"-CD1Path", m_root + "/disc", "-2", m_root + "/vol2", "-xml", m_report, "-nogui"}, &status);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(ReportError(m_report).find("\"/a.txt\" File's content corrupted"), std::string::npos);

  // Inside another program the check runs in place, never through a copy.
  EXPECT_EQ(RunInProcess({"-CD1Path", m_root + "/disc", "-2", m_root + "/vol2", "-nogui", "-noUserInput", "-xml", m_report}), 1);
}

TEST_F(CheckTest, AManifestThatListsAPathTwiceNeverPasses) {
  // Re-signed with the signing key, as only its holder (or a faulty
  // generator) could: the path /a.txt is listed twice, and the file is gone.
  Resign([](const XML::ElementPtr& cd1) {
    for (const XML::ElementPtr& file : cd1->GetChildElements()) {
      if (file->GetAttribute("path", "") == "/a.txt") cd1->AddChild(file->Clone());
    }
  });
  const std::string message =
      "{ZYLInsMediaChecker::CreatePairsOfFiles}: CD1's MediaContent lists the path \"/a.txt\" more than once.";
  // The duplicate is refused before any file is compared, so the outcome is the same with a.txt on
  // disk and with it gone: exit code 2 and this message, not a finding with code 1.
  EXPECT_EQ(Check(nullptr, {"-noUserInput"}), 2);
  EXPECT_EQ(ReportError(m_report), message);
  fs::remove(m_root + "/1/a.txt");
  EXPECT_EQ(Check(nullptr, {"-noUserInput"}), 2);
  EXPECT_EQ(ReportError(m_report), message);
}

TEST_F(CheckTest, AFileEntryWithoutItsTwoAttributesEndsTheCheck) {
  Resign([](const XML::ElementPtr& cd1) {
    // Only one attribute is set, below the two that are required. The path is listed once, so the
    // test for duplicates, which comes first, does not fire; and the missing /zz.txt is not
    // reported either, because the check ends before the comparison.
    XML::ElementPtr file = XML::Element::Create("File");
    file->SetAttribute("path", "/zz.txt");
    cd1->AddChild(file);
  });
  EXPECT_EQ(Check(nullptr, {"-noUserInput"}), 2);
  EXPECT_EQ(ReportError(m_report),
            "{ZYLInsMediaChecker::CreatePairsOfFiles}: File element doesn't have at least 2 attributes.");
}

// The checker holds a manifest's File entries compactly where it can and as
// elements where it cannot; however the signed manifest's text writes them,
// the signature holds and the findings are those of the manifest as written.
TEST_F(CheckTest, FindingsAreTheSameWhateverFormTheFileEntriesAreWrittenIn) {
  WriteFile(m_root + "/1/a.txt", "changed");
  WriteFile(m_root + "/1/new.txt", "added");
  fs::remove(m_root + "/1/B.txt");
  // The findings for the manifest as generated are the reference for every rewritten form, and
  // they cover a changed, an added and a deleted file.
  ASSERT_EQ(Check(nullptr, {"-noUserInput"}), 1);
  const std::string findings = ReportError(m_report);
  ASSERT_NE(findings.find("\"/new.txt\" Unexpected file"), std::string::npos) << findings;

  const std::string manifest = m_root + "/1/0data/MediaContent.xml";
  const std::string written = ReadFile(manifest);
  // Each form is a File element the writer writes back as it was written.
  using Form = std::string (*)(const std::string& hash, const std::string& path);
  const Form plain = [](const std::string& hash, const std::string& path) {
    return "<File hash=\"" + hash + "\" path=\"" + path + "\"/>";
  };
  const Form reversed = [](const std::string& hash, const std::string& path) {
    return "<File path=\"" + path + "\" hash=\"" + hash + "\"/>";
  };
  const Form openAndClose = [](const std::string& hash, const std::string& path) {
    return "<File hash=\"" + hash + "\" path=\"" + path + "\"></File>";
  };
  // Uses single quotes, extra white space and a line break, and writes the leading slash as a
  // character reference: "/a.txt" becomes '&#47;a.txt', which a parser reads back as the same
  // path.
  const Form quotesAndReference = [](const std::string& hash, const std::string& path) {
    return "<File  hash = '" + hash + "'\n path='&#47;" + path.substr(1) + "' />";
  };
  const struct {
    const char* name;
    std::vector<Form> forms;  // used in turn, File after File
  } cases[] = {
      {"reversed attributes", {reversed}},
      {"open and close tags", {openAndClose}},
      {"quotes and a reference", {quotesAndReference}},
      {"every form in turn", {plain, reversed, openAndClose, quotesAndReference, plain}},
  };
  const std::string start = "<File hash=\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::size_t done = 0;
    std::size_t count = 0;
    // Copies the manifest piece by piece: the text between two File elements is kept, and each
    // element is rebuilt from its hash and path. "done" is the end of the last element consumed,
    // just past its "/>". Each case starts again from the manifest as generated, not from the
    // previous case's text.
    for (std::size_t at = written.find(start); at != std::string::npos; at = written.find(start, done)) {
      const std::size_t hashEnd = written.find('"', at + start.size());
      const std::size_t pathStart = written.find("path=\"", hashEnd) + 6;
      const std::size_t pathEnd = written.find('"', pathStart);
      text += written.substr(done, at - done);
      text += c.forms[count++ % c.forms.size()](written.substr(at + start.size(), hashEnd - at - start.size()),
                                               written.substr(pathStart, pathEnd - pathStart));
      done = written.find("/>", pathEnd) + 2;
    }
    // More than five entries means the list of five forms is used in full. It also guards against
    // the search matching nothing, which would compare an unchanged manifest.
    ASSERT_GT(count, 5u);
    text += written.substr(done);
    WriteFile(manifest, text);
    // Code 1 also shows that the signature still holds, as a failed one would end the run with 2.
    EXPECT_EQ(Check(nullptr, {"-noUserInput"}), 1);
    EXPECT_EQ(ReportError(m_report), findings);
  }
}

TEST_F(CheckTest, TheRelaunchedCopyAnswersThePromptOnStandardInput) {
  // Volume 1 not in a folder named "1" hands the check to a copy; volume 2 is
  // not beside it, and the copy asks for its folder on standard input.
  fs::rename(m_root + "/1", m_root + "/disc");
  fs::create_directories(m_root + "/elsewhere");
  fs::rename(m_root + "/2", m_root + "/elsewhere/2");
  // The command is put together here because RunChecker closes standard input, while this test has
  // to feed the prompt.
  std::string command = ShellQuote(CheckerProgram());
  const std::vector<std::string> arguments = {"-CD1Path", m_root + "/disc", "-xml", m_report, "-nogui"};
  for (const std::string& argument : arguments) command += " " + ShellQuote(argument);
  int status = -1;
  const std::string output =
      RunCommand("printf '2\n%s\n' " + ShellQuote(m_root + "/elsewhere/2") + " | " + command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Please specify the Path of CD2 folder :"), std::string::npos) << output;
  EXPECT_NE(output.find("Status: PASSED."), std::string::npos) << output;
  ExpectWellFormedXml({m_report});
}
