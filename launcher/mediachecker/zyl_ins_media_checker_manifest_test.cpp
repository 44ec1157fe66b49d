/*
 * Builds small two-volume media in a temporary folder, runs the checker on them and compares
 * manifests, console text, reports, error messages and return values with the expected ones.
 * Several tests generate first, so that a check has manifests to work from, then change the medium
 * and run again in check mode, generate mode or both. Tests that act during hashing run the
 * checker inside this process, because the hook they set is a variable of the process; the run
 * under another account has to go through the shell. A return value of 1 goes with a check that
 * finished with findings, 2 with a run stopped by an error.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/foundation/xml_reader.h"
#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "platform/user_test_support.h"

using namespace mediachecker_test;

namespace fs = std::filesystem;

namespace {

XML::ElementPtr ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  XML::Reader reader(in);
  return reader.Parse()->root;
}

// Gives each test a fresh medium whose volumes are the folders "1" and "2" below m_root. Tests
// pass only volume 1's folder on the command line, and the checker reaches volume 2 from there.
class ManifestTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves SetUp before the medium exists and keeps the test body from running, so
    // no test sees an empty m_root.
    if (mediachecker_test::BuildPrivateKeyPath().empty()) GTEST_SKIP() << "no private key in this build";
    m_root = m_folder.Path() + "/media";
    MakeMedium(m_root, 2);
  }
  // Where a generation without -refDir writes; with -refDir the same
  // "<volume>/0data/MediaContent.xml" lies below that folder instead.
  std::string Manifest(int volume) const { return m_root + "/" + std::to_string(volume) + "/0data/MediaContent.xml"; }

  TempFolder m_folder;
  std::string m_root;
};

}  // namespace

// The second generation finds the first one's manifests already on the medium. Equal bytes
// therefore also show that the walk leaves them out; otherwise the second file list would be
// longer.
TEST_F(ManifestTest, GenerationIsReproducibleWellFormedAndHashesMatchSha256sum) {
  Generate(m_root + "/1");
  const std::string first1 = ReadFile(Manifest(1));
  const std::string first2 = ReadFile(Manifest(2));
  Generate(m_root + "/1");
  EXPECT_EQ(ReadFile(Manifest(1)), first1);
  EXPECT_EQ(ReadFile(Manifest(2)), first2);

  int status = -1;
  RunCommand("xmllint --noout " + ShellQuote(Manifest(1)) + " " + ShellQuote(Manifest(2)), &status);
  EXPECT_EQ(status, 0);

  // Layout of volume 1's manifest.
  EXPECT_EQ(first1.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Media ZYLHachageSomme=\"", 0), 0u);
  // Attributes are not written in the order they are set: the checksum is added after cdid and
  // checkerVersion, yet stands first. RelData is empty because no -relinfo was given.
  EXPECT_NE(first1.find("\" cdid=\"1\" checkerVersion=\"1.1\">\n  <RelData/>\n  <CDs>\n    <CD>\n      <File hash=\""),
            std::string::npos);
  // The manifest ends right after the closing tag, 8 characters long, with no newline behind it.
  EXPECT_EQ(first1.substr(first1.size() - 8), "</Media>");

  const XML::ElementPtr media = ParseFile(Manifest(1));
  // Child 0 is RelData and child 1 is CDs, the order in which CreateCD1MediaContentXML adds them.
  const std::vector<XML::ElementPtr> cds = media->GetChildElements()[1]->GetChildElements();
  ASSERT_EQ(cds.size(), 2u);
  std::vector<std::string> paths;
  for (std::size_t v = 0; v < cds.size(); ++v) {
    for (const XML::ElementPtr& file : cds[v]->GetChildElements()) {
      const std::string path = file->GetAttribute("path", "");
      // The paths of volume 1 are kept in document order. Their expected order differs from the
      // walk's: the walk enters folder "a" before it comes to "a.txt", but '.' (0x2E) sorts before
      // '/' (0x2F) and '/' before '0' (0x30), giving /a.txt, /a/inner.txt, /a0.
      if (v == 0) paths.push_back(path);
      // A CD element carries no volume number, so its position has to supply it: index 0 is volume
      // 1. The path starts with a slash and needs no separator.
      const std::string onDisk = m_root + "/" + std::to_string(v + 1) + path;
      // sha256sum prints 64 hex digits and then the file name, which substr cuts off.
      EXPECT_EQ(file->GetAttribute("hash", ""), RunCommand("sha256sum " + ShellQuote(onDisk)).substr(0, 64)) << path;
    }
  }
  // Byte order of the paths; the manifest itself and ".vs" are not listed.
  EXPECT_EQ(paths, (std::vector<std::string>{"/1.txt", "/B.txt", "/a.txt", "/a/inner.txt", "/a0", "/data1.bin"}));

  // Volume 2 is tied to volume 1 and holds no file list.
  const XML::ElementPtr media2 = ParseFile(Manifest(2));
  EXPECT_EQ(media2->GetAttribute("packageHash", ""), "ZYLHachageSomme=" + media->GetAttribute("ZYLHachageSomme", ""));
  EXPECT_EQ(media2->GetAttribute("cdid", ""), "2");
  ASSERT_EQ(media2->GetChildElements().size(), 1u);
  EXPECT_EQ(media2->GetChildElements()[0]->GetName(), "RelData");
}

TEST_F(ManifestTest, ReleaseInformationAndReferenceDirectory) {
  WriteFile(m_folder.Path() + "/rel.xml", "<?xml version=\"1.0\"?>\n<R version=\"7\"><Item>x</Item></R>");
  const std::string ref = m_folder.Path() + "/ref";
  Generate(m_root + "/1", {"-relinfo", m_folder.Path() + "/rel.xml", "-refDir", ref});
  // With -refDir the medium itself stays untouched, so it may be read-only.
  EXPECT_FALSE(fs::exists(Manifest(1)));
  EXPECT_FALSE(fs::exists(Manifest(2)));
  for (int v = 1; v <= 2; ++v) {
    const XML::ElementPtr media = ParseFile(ref + "/" + std::to_string(v) + "/0data/MediaContent.xml");
    const XML::ElementPtr relData = media->GetChildElements()[0];
    // The root element of the release file becomes the single child of RelData, in volume 2's
    // manifest as well, since AddRelInfoToXML runs once for each volume.
    ASSERT_EQ(relData->GetChildElements().size(), 1u);
    EXPECT_EQ(relData->GetChildElements()[0]->GetName(), "R");
    EXPECT_EQ(relData->GetChildElements()[0]->GetAttribute("version", ""), "7");
  }
}

TEST_F(ManifestTest, ConsoleLinesOfGeneration) {
  std::string output;
  EXPECT_EQ(RunInProcess({"-generate", "-CD1Path", m_root + "/1", "-privKey", mediachecker_test::BuildPrivateKeyPath()},
                         &output),
            0);
  const std::string hash = RunCommand("sha256sum " + ShellQuote(m_root + "/1/a0")).substr(0, 64);
  // The checker passes this text with one newline; the second one is added when the line is
  // printed.
  EXPECT_NE(output.find("<Media Volume 1>\n\n"), std::string::npos);
  EXPECT_NE(output.find("[CD1] hash=" + hash + "\tpath=/a0\n\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nOperation terminated successfully.\n\n\n"), std::string::npos);
}

TEST_F(ManifestTest, SpecialFilesStopGeneration) {
  int status = -1;
  // The pipe lies in volume 2, so volume 1 has already been walked and hashed when the run stops.
  RunCommand("mkfifo " + ShellQuote(m_root + "/2/pipe"), &status);
  ASSERT_EQ(status, 0);
  ZYLInsMediaChecker checker;
  testing::internal::CaptureStdout();
  checker.Execute({"", "-generate", "-CD1Path", m_root + "/1", "-privKey", mediachecker_test::BuildPrivateKeyPath()});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(checker.GetReturnVal(), 2);
  // The path shown is relative to the volume. The message names PopulateCDElementWithFiles
  // although CollectFiles, which it calls, builds the text.
  EXPECT_EQ(checker.GetErrorMessage(),
            "{ZYLInsMediaChecker::PopulateCDElementWithFiles}: An error was encountered when parsing CD2's file under \"" +
                m_root + "/2\" \"/pipe\": Device, pipe or socket, not checked.");
  // Manifests are written only after every volume has succeeded, so a problem in volume 2 leaves
  // none for volume 1 either.
  EXPECT_FALSE(fs::exists(Manifest(1)));
}

namespace {

// Ends the test program when a run has not come back after a generous bound,
// so that a run that would hang fails instead of holding the suite.
class Watchdog {
 public:
  Watchdog()
      : m_thread([this](std::stop_token stop) {
          std::unique_lock<std::mutex> lock(m_mutex);
          // The predicate is constantly false, so wait_for gives false both when the time is up
          // and when a stop is requested. Only the stop_requested() test below tells a hung run
          // from one that ended.
          if (!m_ended.wait_for(lock, stop, std::chrono::minutes(2), [] { return false; })) {
            if (!stop.stop_requested()) {
              // Standard output is being captured while a run is watched, so the message goes to
              // stderr to be seen.
              std::fprintf(stderr, "the run did not end\n");
              std::abort();
            }
          }
        }) {}

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_ended;
  // Must stay the last member: the thread uses the mutex and the condition variable, which have to
  // exist before it starts. Being destroyed first, it requests the stop, wakes the wait and joins
  // while both are still alive.
  std::jthread m_thread;
};

// Runs a checker in this process, as the daemon does; gives its return value
// and leaves its error message in `error`.
int RunForError(const std::vector<std::string>& arguments, std::string& error) {
  std::vector<std::string> list = arguments;
  list.insert(list.begin(), "");
  ZYLInsMediaChecker checker;
  testing::internal::CaptureStdout();
  {
    // Lives only for the call of Execute; leaving the block ends the watch.
    Watchdog watchdog;
    checker.Execute(list);
  }
  testing::internal::GetCapturedStdout();
  // Without -xml the report goes into a private folder of the temporary
  // folder, which the checker leaves for its reader.
  if (!checker.GetDefaultReportFolder().empty()) std::filesystem::remove_all(checker.GetDefaultReportFolder());
  error = checker.GetErrorMessage();
  return checker.GetReturnVal();
}

// Sets the hashing threads' hook for one test and removes it again.
struct ScopedHashHook {
  // The hashing threads read the hook without a lock. Set it before a run starts and remove it
  // after the run has returned, when its threads are joined.
  explicit ScopedHashHook(std::function<void(const std::string&)> hook) {
    ZYLInsMediaChecker::SetBeforeHashHookForTests(std::move(hook));
  }
  ~ScopedHashHook() { ZYLInsMediaChecker::SetBeforeHashHookForTests(nullptr); }
};

}  // namespace

TEST_F(ManifestTest, HashingReadsOnlyTheFileTheWalkExamined) {
  Generate(m_root + "/1");
  const std::string target = m_root + "/1/data1.bin";
  // Put in place by a rename, so it is sure to be another file (a file made
  // anew could take the number the removed one freed).
  const std::string other = m_folder.Path() + "/other.bin";
  struct Case {
    const char* name;
    // Puts something new at the target's path; the hook has removed the original by then.
    std::function<void()> swap;
    std::string reason;
  };
  // The first two are refused by their type when opened. The third opens normally and is caught by
  // its device and inode numbers, which differ from those the walk noted. Reading /dev/zero would
  // never end and opening a FIFO waits for a writer, so a regression here would hang, which the
  // watchdog in RunForError turns into a failure.
  const Case cases[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", target); },
       "cannot be opened as a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(RunCommand("mkfifo " + ShellQuote(target)), ""); },
       "cannot be opened as a regular file"},
      {"another file", [&] { fs::rename(other, target); }, "was replaced while the medium was read"},
  };
  const std::string content = ReadFile(target);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool generate : {false, true}) {
      // Swapped after the walk, when the hashing threads come to it.
      WriteFile(other, "another file");
      ScopedHashHook hook([&](const std::string& path) {
        // The hook is called for every file, from several threads at once; this test leaves the
        // swap to the one thread that holds the target.
        if (path != target) return;
        // Needed first, as neither a symbolic link nor a FIFO can be created at a name that
        // exists.
        fs::remove(target);
        c.swap();
      });
      std::vector<std::string> arguments = {"-CD1Path", m_root + "/1", "-nogui", "-noUserInput"};
      if (generate) arguments = {"-generate", "-CD1Path", m_root + "/1", "-privKey", BuildPrivateKeyPath()};
      std::string error;
      EXPECT_EQ(RunForError(arguments, error), 2);
      // Both modes give the same text, since PopulateFileElementWithHash reports a failed file
      // before it looks at the mode.
      EXPECT_EQ(error, "{ZYLInsMediaChecker::PopulateFileElementWithHash}: Cannot access file at \"" + target +
                           "\" (" + c.reason + ")");
      // The replacement must go before the content is restored: writing through the link would end
      // up in /dev/zero, and opening the FIFO for writing would wait for a reader.
      fs::remove(target);
      WriteFile(target, content);
    }
  }
}

TEST_F(ManifestTest, AFailingHasherIsTheRunsError) {
  Generate(m_root + "/1");
  // Removed so that the last expectation can show that the failed generation wrote no manifest.
  fs::remove(Manifest(2));
  ScopedHashHook hook([](const std::string& path) {
    // Thrown on a hashing thread, where leaving the thread function would end the process. The
    // worker catches it and stores it as the failure of this file.
    if (path.find("/a.txt") != std::string::npos) throw std::runtime_error("injected failure");
  });
  std::string error;
  EXPECT_EQ(RunForError({"-CD1Path", m_root + "/1", "-nogui", "-noUserInput"}, error), 2);
  EXPECT_EQ(error, "{ZYLInsMediaChecker::PopulateFileElementWithHash}: Cannot access file at \"" + m_root +
                       "/1/a.txt\" (could not be hashed: injected failure)");
  EXPECT_EQ(RunForError({"-generate", "-CD1Path", m_root + "/1", "-privKey", BuildPrivateKeyPath()}, error), 2);
  EXPECT_NE(error.find("(could not be hashed: injected failure)"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(Manifest(2)));
}

TEST_F(ManifestTest, NamesWithControlCharactersNeverReachTheConsoleRaw) {
  // The escape sequences clear the screen and move the cursor to its top, and the rest imitates a
  // passing status line. Printed raw, the name would replace the real result on a terminal.
  const std::string painted = "x\x1b[2J\x1b[HStatus: PASSED.\n.bin";
  Generate(m_root + "/1");
  // Check mode: a finding, shown escaped on the console and in the report.
  WriteFile(m_root + "/1/" + painted, "paint");
  // Quotes are not control characters, so this file is hashed and then reported as unexpected,
  // unlike the one above.
  WriteFile(m_root + "/1/a\"b'c", "quotes");
  const std::string report = m_folder.Path() + "/report.xml";
  int status = -1;
  std::string output = RunChecker({"-CD1Path", m_root + "/1", "-nogui", "-noUserInput", "-xml", report}, &status);
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
  EXPECT_NE(output.find("Status: FAILED."), std::string::npos);
  ExpectWellFormedXml({report});
  const std::string text = ReadFile(report);
  EXPECT_NE(text.find("[CD1] &quot;/x\\x1B[2J\\x1B[HStatus: PASSED.\\x0A.bin&quot; Name holds control characters, "
                      "not checked."),
            std::string::npos)
      << text;
  // Two escapings are stacked: quoting the path for the message turns a"b'c into a\"b'c, and
  // writing the report as XML then turns the quotes into &quot; and &apos;.
  EXPECT_NE(text.find("[CD1] &quot;/a\\&quot;b&apos;c&quot; Unexpected file on this media."), std::string::npos)
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  // Generate mode: an error that names the file, escaped.
  output = RunChecker({"-generate", "-CD1Path", m_root + "/1", "-privKey", BuildPrivateKeyPath()}, &status);
  EXPECT_EQ(status, 2) << output;
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
  EXPECT_NE(output.find("\"/x\\x1B[2J\\x1B[HStatus: PASSED.\\x0A.bin\": Name holds control characters, not checked."),
            std::string::npos)
      << output;

  // A name with quotes is a name like any other: listed, and the manifest
  // stays well-formed.
  fs::remove(m_root + "/1/" + painted);
  Generate(m_root + "/1");
  // Only the XML escaping applies here. The manifest stores the path itself, without the backslash
  // used in messages.
  EXPECT_NE(ReadFile(Manifest(1)).find("path=\"/a&quot;b&apos;c\""), std::string::npos);
}

TEST_F(ManifestTest, AFolderThatCannotBeReadIsNeverSkipped) {
  Generate(m_root + "/1");
  const std::string locked = m_root + "/1/a";
  // Root reads every folder: the runs go as an ordinary account.
  platform::testing::ScopedTestUser user;
  std::vector<std::string> runAs;
  if (geteuid() == 0) {
    if (!user.Available()) GTEST_SKIP() << "needs useradd to read as an ordinary account";
    runAs = {"runuser", "-u", user.Name(), "--"};
    // The account reaches the medium, the key and its own report folder.
    for (fs::path folder = m_folder.Path(); folder != "/" && folder != fs::temp_directory_path();
         folder = folder.parent_path()) {
      // Opens each folder from the test's own up to, but not including, the temporary folder, as a
      // path can be followed only if every folder on it may be entered.
      fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    // The capital X adds the execute bit to folders, and to files that already have one, but not
    // to plain data files.
    RunCommand("chmod -R o+rX " + ShellQuote(m_root));
  }
  // The account may be unable to reach the build's own key, so it gets a readable copy in the
  // folder opened above.
  const std::string key = m_folder.Path() + "/key.pem";
  fs::copy_file(BuildPrivateKeyPath(), key);
  fs::permissions(key, fs::perms::owner_read | fs::perms::others_read);
  // Has to follow the chmod, which had just opened this folder to others. Mode 0700 shuts out the
  // ordinary account when root owns the folder; without root the tests' account is the owner
  // itself, so the next line takes away its rights too.
  fs::permissions(locked, fs::perms::owner_all);
  if (geteuid() != 0) fs::permissions(locked, fs::perms::none);
  auto run = [&](std::vector<std::string> arguments, int& status) {
    std::string command;
    for (const std::string& part : runAs) command += ShellQuote(part) + " ";
    command += ShellQuote(CheckerProgram());
    for (const std::string& argument : arguments) command += " " + ShellQuote(argument);
    return RunCommand(command + " </dev/null 2>&1", &status);
  };
  int status = -1;
  std::string output = run({"-generate", "-CD1Path", m_root + "/1", "-privKey", key}, status);
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("\"/a\": Folder cannot be read, not checked."), std::string::npos) << output;

  // The account was given read access only to the test's folder, so its report goes to its home,
  // where it can write.
  const std::string report = (geteuid() == 0 ? user.Home() : m_folder.Path()) + "/report.xml";
  output = run({"-CD1Path", m_root + "/1", "-nogui", "-noUserInput", "-xml", report}, status);
  EXPECT_EQ(status, 1) << output;
  ExpectWellFormedXml({report});
  EXPECT_NE(ReadFile(report).find("[CD1] &quot;/a&quot; Folder cannot be read, not checked."), std::string::npos)
      << ReadFile(report);
  // Gives the owner access again, without which an ordinary account could not delete the folder's
  // content during clean-up.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(FilePathOrderTest, BytesUnsignedAndPrefixFirst) {
  auto file = [](const std::string& path) {
    XML::ElementPtr element = XML::Element::Create("File");
    element->SetAttribute("path", path);
    return element;
  };
  // After "/a" the next bytes rise: '.' 0x2E, '/' 0x2F, '0' 0x30, 0x7F, 0xC3. Compared as signed
  // values, 0xC3 would be negative and the last path would come before "/a.txt".
  const std::vector<std::string> ordered = {"",       "/B",          "/a",     "/a.txt", "/a/b",
                                            "/a0",    "/a\x7f",      "/a\xc3\xa9"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(ZYLInsMediaChecker::FilePathLess(file(ordered[i]), file(ordered[i + 1]))) << i;
    // The reverse must be false as well: std::sort needs a strict order, and a comparison that
    // holds both ways would break it.
    EXPECT_FALSE(ZYLInsMediaChecker::FilePathLess(file(ordered[i + 1]), file(ordered[i]))) << i;
  }
  // An element without a path attribute does not sort before one whose path is empty.
  EXPECT_FALSE(ZYLInsMediaChecker::FilePathLess(XML::Element::Create("File"), file("")));
}
