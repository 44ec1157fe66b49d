// The self-update worker in the daemon's process, with a helper that answers
// each operation from a script: the package and its signature "downloaded"
// are files the test made, built and signed by the packaging scripts; the
// update program is a shell script that writes down its arguments.
#include "launcher/functions/self_update_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/json_value.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/functions/lock_table.h"
#include "launcher/functions/self_update_test_support.h"
#include "launcher/process/package_version_test_support.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/test_seams_test_support.h"
#include "platform/user.h"

namespace {

namespace fs = std::filesystem;
using core_testing::ReadFile;
using core_testing::ReadLines;
using core_testing::WriteFile;

// Drives the self-update worker through a scripted conversation and checks the return code, the
// requests the helper received, the log, the strongbox and the arguments recorded by the update
// program. The suite builds its authorities and packages once; every test then sets up fresh
// launcher state and copies a package into a download folder. Run ties the pieces together: it
// listens as the helper with an ordered list of replies, calls the worker and hands back what was
// asked. The replies are positional, so a test that adds or drops a step must insert or remove the
// reply at that step's place.
constexpr const char* kRosetteId = "rid-self-update";
constexpr const char* kPipe = "qvselfupd";
// The query matters here: the file name taken from this address must stop before "?", and the
// signature's address must get ".p7s" before it, not at the end.
const std::string kUrl = "https://dl.quorvane.com/launcher/orvalon_2.1.0_amd64.deb?token=7";

// The content is pasted in as raw JSON, so callers pass a complete JSON value: Reply("true") gives
// {"rc": 0, "content": true}, while a string must go through Text first.
std::string Reply(const std::string& content) { return "{\"rc\": 0, \"content\": " + content + "}"; }
// The result already carries its quotes, which is why callers add none around it.
std::string Text(const std::string& text) { return JSON::EscapeString(text); }
// Two status codes are nested here. The outer one says whether the helper could carry out the
// request, the inner one how the download ended; EachStepAnswersItsCode shows an outer 5 giving
// 201 but an inner 2 giving 202.
std::string Downloaded(const std::string& path) {
  return Reply("{\"rc\": 0, \"output\": " + Text(path) + "}");
}
const std::string kYes = Reply("true");

class SelfUpdateWorkerTest : public core_testing::CoreTest {
 protected:
  // Runs once for the suite, because building and signing packages is slow work that no test
  // changes. A failure is kept in ready_ instead of being asserted here, and SetUp turns it into a
  // failure of each test. The process id in the folder name keeps test processes running side by
  // side apart.
  static void SetUpTestSuite() {
    pki_ = (fs::temp_directory_path() / ("self_update_pki_" + std::to_string(::getpid()))).string();
    ready_ = self_update_test::MakeAuthority(pki_ + "/ours", "Launcher") &&
             self_update_test::MakeAuthority(pki_ + "/foreign", "Foreign");
    if (!ready_) return;
    // A package of stand-in programs, signed; a copy signed by a foreign
    // signer; a copy changed after signing.
    const std::string build = pki_ + "/build";
    fs::create_directories(build);
    WriteFile(build + "/Orvalon", "#!/bin/sh\nexit 0\n");
    // All three packages come from the same build folder and version, each in its own output
    // folder, so they differ only in what is done to them afterwards.
    signed_ = self_update_test::BuildPackage(build, "2.1.0", pki_ + "/signed");
    foreign_ = self_update_test::BuildPackage(build, "2.1.0", pki_ + "/foreign_signed");
    tampered_ = self_update_test::BuildPackage(build, "2.1.0", pki_ + "/tampered");
    ready_ = !signed_.empty() && !foreign_.empty() && !tampered_.empty() &&
             self_update_test::SignPackage(signed_, pki_ + "/ours") &&
             self_update_test::SignPackage(foreign_, pki_ + "/foreign") &&
             self_update_test::SignPackage(tampered_, pki_ + "/ours");
    if (ready_) {
      // Appending after the signing leaves the signature file as it was. Tests compute the MD5
      // from the changed file, so the hash check passes and only the signature check can refuse
      // the package.
      std::ofstream(tampered_, std::ios::app) << "x";
    }
  }
  static void TearDownTestSuite() { fs::remove_all(pki_); }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with half-made
    // packages.
    ASSERT_TRUE(ready_) << "openssl or dpkg-deb could not make the test packages";
    core_testing::CoreTest::SetUp();
    LauncherCore::ResetForTests();
    ToolBox::Security::ResetStrongBoxForTests();
    // The flag is a global of the process and a successful run leaves it true; without this a
    // later test could pass or fail on an earlier one's result.
    FunctionalCore::gUpdateStarted = false;
    PointTo(base_);
    fs::create_directories(MainData());
    WriteFile(MainData() + "/launcher.conf", "LOGLEVEL=internal\n");
    ASSERT_TRUE(LauncherCore::Initialize(FileAndFoldersManager::kContextService, "self_update_test", "", ""));
    // The launcher's own trust store: the test authority alone.
    ToolBox::SetEnv("ZYLLD_TRUST_STORE", pki_ + "/ours/ca.pem");
    // The versions are compared with a throwaway dpkg database, empty unless
    // a test installs a launcher there.
    dpkgRoot_ = root_ + "/dpkg-root";
    package_version_test::MakeDpkgRoot(dpkgRoot_);
    ToolBox::SetEnv("ZYLLD_DPKG_ROOT", dpkgRoot_);
    // The update program: writes its arguments, one per line.
    WriteFile(moduleDir_ + "/Tessmire", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + Record() +
                                            ".tmp'\nmv '" + Record() + ".tmp' '" + Record() + "'\n");
    fs::permissions(moduleDir_ + "/Tessmire", fs::perms(0755));
    WriteFile(moduleDir_ + "/Lumivane", "tray");
    downloads_ = root_ + "/downloads";
    fs::create_directories(downloads_);
    std::string folder;
    ASSERT_TRUE(FileAndFoldersManager::GetFolder(19, folder, false));
    // The default replies have no answer for a "mkdir" request; if this folder were missing, an
    // extra request would shift every later reply by one place.
    fs::create_directories(folder);  // made before: no "mkdir" through the helper
    msiFolder_ = folder;
    UserExtension::ClearTables();
    // The id and pipe must be the ones Run uses: its request carries kRosetteId and its fake
    // helper listens on kPipe.
    process_test::BindHelper(kRosetteId, kPipe, platform::CurrentUserName());
  }
  // Undoes what would outlive the test in this process, the environment settings and global state,
  // before the base class takes down its own part.
  void TearDown() override {
    ToolBox::SetEnv("ZYLLD_TRUST_STORE", "");
    ToolBox::SetEnv("ZYLLD_DPKG_ROOT", "");
    UserExtension::ClearTables();
    ToolBox::Security::ResetStrongBoxForTests();
    LauncherCore::ResetForTests();
    FunctionalCore::gUpdateStarted = false;
    core_testing::CoreTest::TearDown();
  }

  std::string Record() const { return root_ + "/update.args"; }
  std::string LogText() const { return ReadFile(Logger::GetFilePath()); }

  // A "downloaded" copy of `package` (and of its signature when it has one).
  std::string Download(const std::string& package) {
    // Keeps the package's file name, since the name of the copy handed to the update program is
    // checked later.
    const std::string path = downloads_ + "/" + fs::path(package).filename().string();
    // Overwriting is needed because tests with a loop download the same file name more than once.
    fs::copy_file(package, path, fs::copy_options::overwrite_existing);
    if (fs::exists(package + ".p7s")) {
      fs::copy_file(package + ".p7s", path + ".p7s", fs::copy_options::overwrite_existing);
    }
    return path;
  }

  // The helper's answers to a whole run from the download on: the package's
  // path check and download, the signature's, and the tray's close.
  static std::vector<std::string> DownloadReplies(const std::string& path, bool withSignature = true) {
    // The order is the protocol: path check and download for the package, the same pair for the
    // signature, then the tray. Tests that stop before the tray drop the last entry, and those
    // with earlier steps insert theirs at the front.
    return {kYes, Downloaded(path), kYes,
            withSignature ? Downloaded(path + ".p7s") : Reply("{\"rc\": 2, \"output\": " + Text(path) + "}"),
            kYes};
  }

  int Run(const std::string& params, const std::vector<std::string>& replies,
          std::vector<std::string>* received = nullptr) {
    // The helper has to listen before the worker is called, and it lives until the end of this
    // method so that the requests can still be read from it after the worker has returned.
    process_test::FakeHelper helper(kPipe, replies);
    // EXPECT is used in place of ASSERT because gtest's ASSERT macros return without a value and
    // do not compile in a method that returns int.
    EXPECT_TRUE(helper.Listening());
    JSON::Driver driver;
    EXPECT_TRUE(driver.Parse(params)) << params;
    const int code = FunctionalCore::SelfUpdateInt2(process_test::ValidRequest(kRosetteId), driver.GetRoot());
    if (received) *received = helper.Received();
    return code;
  }

  // The text in "more" is pasted before the closing brace, so it must start with a comma, as in ",
  // \"dataStoragePath\": ...". The hash goes in unchanged, which lets tests pass capitals or a
  // wrong one. The size 65536 comes back in the "no space" message.
  static std::string Params(const std::string& hash, const std::string& url = kUrl, const std::string& more = "") {
    return "{\"url\": " + Text(url) + ", \"hash\": " + Text(hash) + ", \"size\": 65536" + more + "}";
  }

  // The strongbox's entries (copies and safe folders), each a folder.
  std::vector<std::string> StrongboxFiles() const {
    std::vector<std::string> files;
    // The iterator throws when "DataSafe" does not exist, so an empty result means the folder is
    // there and holds no regular file.
    for (const auto& entry : fs::recursive_directory_iterator(moduleDir_ + "/DataSafe")) {
      // Only bare names are kept, and duplicates stay in the list: a name found in two safe
      // folders counts twice.
      if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  static inline std::string pki_;
  static inline bool ready_ = false;
  static inline std::string signed_, foreign_, tampered_;
  // The helper's pipe in a folder of this test's own: tests run side by side.
  process_test::ScopedRuntimeFolder runtime_;
  // Where the fake downloads really lie. The worker asks for a file in msiFolder_, but the fake
  // helper writes nothing there and answers with a path in this folder, so a successful run shows
  // that the worker takes the path from the reply.
  std::string downloads_;
  // Folder 19 of the folder table, the default destination the worker is expected to ask for.
  std::string msiFolder_;
  std::string dpkgRoot_;
};

TEST_F(SelfUpdateWorkerTest, ASignedPackageIsHandedToTheUpdateCopyOfTheHelper) {
  const std::string path = Download(signed_);
  std::vector<std::string> received;
  // The hash in capitals matches as well.
  std::string hash = self_update_test::Md5(signed_);
  // The cast to unsigned char is required by toupper, whose behaviour is undefined for negative
  // values other than EOF.
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(Run(Params(hash), DownloadReplies(path), &received), 0) << LogText();
  EXPECT_TRUE(FunctionalCore::gUpdateStarted);

  // The helper was asked, in order: the path check, the package's download
  // (with the hash in lower case), the signature's, then the tray's close.
  ASSERT_EQ(received.size(), 5u);
  // The expected destination is the default folder plus the last part of the URL's path, with
  // "?token=7" dropped.
  const std::string dest = msiFolder_ + "/orvalon_2.1.0_amd64.deb";
  EXPECT_NE(received[0].find("\"action\": \"checkFile\""), std::string::npos) << received[0];
  EXPECT_NE(received[0].find(Text(dest)), std::string::npos) << received[0];
  EXPECT_NE(received[1].find("\"dest\": " + Text(dest)), std::string::npos) << received[1];
  EXPECT_NE(received[1].find("\"downloadLink\": " + Text(kUrl)), std::string::npos) << received[1];
  // The request's hash was in capitals, so finding the lower-case form here shows that the worker
  // converts it before asking for the download.
  EXPECT_NE(received[1].find("\"hash\": " + Text(self_update_test::Md5(signed_))), std::string::npos);
  EXPECT_NE(received[1].find("\"desc\": \"INSTALLER\""), std::string::npos) << received[1];
  // The suffix belongs to the path and the query follows it unchanged; appended to the whole
  // address it would become part of the token.
  EXPECT_NE(received[3].find("\"downloadLink\": " +
                             Text("https://dl.quorvane.com/launcher/orvalon_2.1.0_amd64.deb.p7s?token=7")),
            std::string::npos)
      << received[3];
  EXPECT_NE(received[3].find("\"dest\": " + Text(dest + ".p7s")), std::string::npos) << received[3];
  EXPECT_NE(received[4].find("\"op\": \"postStatus\""), std::string::npos) << received[4];
  EXPECT_NE(received[4].find("\"label\": \"16\""), std::string::npos) << received[4];
  EXPECT_NE(received[4].find("\"wnd\": \"VqLauncherTray\""), std::string::npos) << received[4];

  // The update program ran with the package copy, a log file, the launcher
  // folder and the session.
  ASSERT_TRUE(self_update_test::WaitForPath(Record()));
  const std::vector<std::string> args = ReadLines(Record());
  // The script writes one line per argument, so a count of five also shows that the session JSON
  // contains no line break.
  ASSERT_EQ(args.size(), 5u) << ReadFile(Record());
  EXPECT_EQ(args[0], "update");
  EXPECT_EQ(fs::path(args[1]).filename(), "orvalon_2.1.0_amd64.deb");
  // The package passed on lies in a folder directly inside "DataSafe": the strongbox's copy, not
  // the file in the download folder.
  EXPECT_EQ(fs::path(args[1]).parent_path().parent_path(), fs::path(moduleDir_ + "/DataSafe"));
  EXPECT_EQ(self_update_test::Md5(args[1]), self_update_test::Md5(signed_));
  EXPECT_TRUE(fs::exists(args[1] + ".p7s"));
  std::string logs;
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(13, logs, false));
  EXPECT_EQ(fs::path(args[2]).parent_path(), fs::path(logs));
  EXPECT_EQ(fs::path(args[2]).extension(), ".txt");
  EXPECT_EQ(args[3], moduleDir_);
  // The last argument is parsed as JSON, so the check does not depend on the order of its members.
  JSON::Driver session;
  ASSERT_TRUE(session.Parse(args[4])) << args[4];
  EXPECT_EQ(session.GetRoot()->GetMember("user_name")->GetString(), platform::CurrentUserName());
  // The safe folder holds the helper, the tray and "data.dir".
  const std::vector<std::string> files = StrongboxFiles();
  for (const char* name : {"Tessmire", "Lumivane", "data.dir"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
  }
  EXPECT_NE(LogText().find("[SelfUpdateInt2-(3.1)] (0) Successfully ran command: "), std::string::npos);
}

TEST_F(SelfUpdateWorkerTest, RefusedPackagesAreDeletedAndNothingRuns) {
  const std::string good = self_update_test::Md5(signed_);
  // Each case breaks one thing only. The foreign and changed packages come with their own correct
  // MD5, so they get past the hash check and reach the signature check, which answers 212 where a
  // wrong hash answers 202.
  struct Case {
    const char* what;
    std::string package;
    bool withSignature;
    std::string hash;
    int code;
    std::string log;
  } cases[] = {
      {"wrong hash", signed_, true, "0123456789abcdef0123456789abcdef", 202, "] is not the good one!"},
      {"no signature", signed_, false, good, 212, "] is not trusted!"},
      {"foreign signer", foreign_, true, self_update_test::Md5(foreign_), 212, "] is not trusted!"},
      {"changed after signing", tampered_, true, self_update_test::Md5(tampered_), 212, "] is not trusted!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Download(c.package);
    // Download also copied the signature, so it is removed to match the reply that reports its
    // download as failed.
    if (!c.withSignature) fs::remove(path + ".p7s");
    std::vector<std::string> replies = DownloadReplies(path, c.withSignature);
    replies.pop_back();  // the tray is not closed
    std::vector<std::string> received;
    EXPECT_EQ(Run(Params(c.hash), replies, &received), c.code);
    // Four requests even for the wrong hash: the signature is fetched before the package is
    // judged, and the tray is left alone until the package is accepted.
    EXPECT_EQ(received.size(), 4u);
    EXPECT_NE(LogText().find("[SelfUpdateInt2-(3.1)] The given Installer ["), std::string::npos);
    EXPECT_NE(LogText().find(c.log), std::string::npos);
    // The copy taken into the strongbox for checking must be gone again, and no safe folder may
    // have been filled.
    EXPECT_TRUE(StrongboxFiles().empty());
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_FALSE(FunctionalCore::gUpdateStarted);
  }
}

// A signed package older than the installed launcher is refused before the
// tray is closed: the copy goes and the update program never runs, so the
// installed version stays. The same version again may be installed.
TEST_F(SelfUpdateWorkerTest, APackageOlderThanTheInstalledLauncherIsRefused) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string path = Download(signed_);
  const std::string hash = self_update_test::Md5(signed_);
  // Rewrites the throwaway database that SetUp made empty, now with 3.0.0 installed against the
  // package's 2.1.0.
  package_version_test::MakeDpkgRoot(dpkgRoot_, "orvalon", "3.0.0");
  std::vector<std::string> replies = DownloadReplies(path);
  replies.pop_back();  // the tray is not closed
  std::vector<std::string> received;
  // Invalid parameters answer 203 too, so the log message below is what tells a refused downgrade
  // apart.
  EXPECT_EQ(Run(Params(hash), replies, &received), 203);
  EXPECT_EQ(received.size(), 4u);
  EXPECT_NE(LogText().find("] cannot be installed: its version 2.1.0 is older than the installed version 3.0.0 of "
                           "orvalon: a downgrade is refused."),
            std::string::npos)
      << LogText();
  EXPECT_TRUE(StrongboxFiles().empty());
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_FALSE(FunctionalCore::gUpdateStarted);

  package_version_test::MakeDpkgRoot(dpkgRoot_, "orvalon", "2.1.0");
  // The same downloaded file serves again without a second Download, so the refusal above must
  // delete only the strongbox's copy. This run also gets the tray's reply, since equal versions
  // are accepted.
  EXPECT_EQ(Run(Params(hash), DownloadReplies(path)), 0) << LogText();
  EXPECT_TRUE(self_update_test::WaitForPath(Record()));
}

TEST_F(SelfUpdateWorkerTest, EachStepAnswersItsCode) {
  const std::string path = Download(signed_);
  const std::string hash = self_update_test::Md5(signed_);
  const std::string ws = "https://ws.quorvane.com/launcher";
  // The service's answer travels as text inside the helper's reply, so its JSON is escaped once
  // more: {"result": []} becomes the string "{\"result\": []}" in "content".
  auto service = [](const std::string& answer) { return Reply(Text(answer)); };
  // The replies also state how far a case gets: an empty list means the worker must refuse the
  // parameters before asking the helper anything, and otherwise the last reply is the one that
  // ends the run. A new case needs exactly as many replies as the requests it causes.
  struct Case {
    const char* what;
    std::string params;
    std::vector<std::string> replies;
    int code;
    std::string log;
  } cases[] = {
      {"no object", "[1]", {}, 203, "No JSON Object argument was given!"},
      {"no url", "{\"hash\": \"ab\", \"size\": 1}", {}, 203, "Invalid parameter! The URL must be present."},
      {"size as text", "{\"url\": " + Text(kUrl) + ", \"hash\": \"ab\", \"size\": \"12\"}", {}, 203,
       "Invalid parameter! The Installer size must be present."},
      {"http url", Params(hash, "http://dl.quorvane.com/l/p.deb"), {}, 211,
       "Cannot use the given installer's download url!"},
      {"url without a file name", Params(hash, "https://dl.quorvane.com/l/"), {}, 203,
       "Invalid parameter! The URL \"https://dl.quorvane.com/l/\" does not end in a file name."},
      {"service unreachable", "{\"ws\": " + Text(ws) + "}", {"{\"rc\": 2, \"content\": null}"}, 206,
       "Failed to access Web service behind this URL: \"" + ws + "\""},
      {"service answer empty", "{\"ws\": " + Text(ws) + ", \"url\": " + Text(kUrl) + "}",
       {service(R"({"result": []})")}, 205, "Invalid JSON inside the 'result' field"},
      {"service gives no size", "{\"ws\": " + Text(ws) + "}",
       {service("{\"result\": [{\"url\": " + Text(kUrl) + ", \"hash\": \"ab\"}]}")}, 205,
       "Invalid parameter! The Installer size must be present."},
      {"download not started", Params(hash), {kYes, "{\"rc\": 5, \"content\": null}"}, 201,
       "Failed to start the download of the Launcher's Installer (status: 5)"},
      {"download failed", Params(hash), {kYes, Reply("{\"rc\": 2, \"output\": " + Text(path) + "}")}, 202,
       "Failed to download the Launcher's Installer."},
      {"no space", Params(hash), {kYes, Reply("{\"rc\": 3, \"output\": " + Text(path) + "}")}, 209,
       "Failed to download the Launcher's Installer. There is not enough space in the folder \"" + path + "\". Archive size: [65536]"},
      {"relative data storage path", Params(hash, kUrl, ", \"dataStoragePath\": \"%NO_SUCH_VARIABLE_X%/data\""), {},
       204, "Failed to resolve environment variables inside the dataStorage path: \"%NO_SUCH_VARIABLE_X%/data\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> received;
    EXPECT_EQ(Run(c.params, c.replies, &received), c.code);
    // Catches both a check made too late, after a request has gone out, and a worker that carries
    // on after a failed step.
    EXPECT_EQ(received.size(), c.replies.size());
    // The log text is joined straight to the worker's tag, so each expected message must be given
    // from its first character.
    EXPECT_NE(LogText().find("[SelfUpdateInt2-(3.1)] " + c.log), std::string::npos) << c.log;
    EXPECT_FALSE(fs::exists(Record()));
  }
}

// The web service's answer replaces the page's package; the data storage
// path names where it is downloaded, made as the user.
TEST_F(SelfUpdateWorkerTest, ServiceAnswerAndDataStoragePath) {
  const std::string path = Download(signed_);
  const std::string storage = root_ + "/storage";
  const std::string answer = "{\"result\": [{\"url\": " + Text(kUrl) + ", \"hash\": " +
                             Text(self_update_test::Md5(signed_)) + ", \"size\": 65536, \"dataStoragePath\": " +
                             Text(storage) + "}]}";
  std::vector<std::string> replies = DownloadReplies(path);
  // Two steps come before the usual five, the service call and the "mkdir" for the storage folder,
  // which makes seven. The package's path check is therefore request 2 and its download request 3.
  replies.insert(replies.begin(), {Reply(Text(answer)), kYes});
  std::vector<std::string> received;
  // The page names "x.deb" on another host; the download checked below must carry the service's
  // file name instead.
  EXPECT_EQ(Run("{\"ws\": \"https://ws.quorvane.com/l\", \"url\": \"https://other.quorvane.com/x.deb\"}", replies,
                &received),
            0)
      << LogText();
  ASSERT_EQ(received.size(), 7u);
  EXPECT_NE(received[0].find("\"action\": \"CallWS\""), std::string::npos) << received[0];
  EXPECT_NE(received[1].find("\"action\": \"mkdir\""), std::string::npos) << received[1];
  // The package goes into an "Msi" folder below the given path, not into the path itself.
  EXPECT_NE(received[1].find(Text(storage + "/Msi")), std::string::npos) << received[1];
  EXPECT_NE(received[3].find("\"dest\": " + Text(storage + "/Msi/orvalon_2.1.0_amd64.deb")), std::string::npos);
  // The folder table still names the default download folder.
  std::string folder;
  // The given path holds for this update alone; if it changed the table, later downloads would go
  // there too.
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(19, folder, false));
  EXPECT_EQ(folder, msiFolder_);
}

// The data storage path's references are expanded in the user's environment.
TEST_F(SelfUpdateWorkerTest, DataStoragePathIsExpandedForTheUser) {
  const std::string path = Download(signed_);
  std::vector<std::string> replies = DownloadReplies(path);
  // Without a service call only the "mkdir" comes first, so six requests are expected.
  replies.insert(replies.begin(), kYes);
  std::vector<std::string> received;
  EXPECT_EQ(Run(Params(self_update_test::Md5(signed_), kUrl, ", \"dataStoragePath\": \"%HOME%/vqdata\""), replies,
                &received),
            0)
      << LogText();
  ASSERT_EQ(received.size(), 6u);
  JSON::Driver driver;
  ASSERT_TRUE(driver.Parse(received[0]));
  // The path is read out of the request because its value depends on the user's home: with
  // /home/user it would be /home/user/vqdata/Msi. The checks below therefore test its shape, with
  // no "%" left, absolute, and ending in those two folders.
  const std::string made = driver.GetRoot()->GetMember("args")->GetElement(0)->GetMember("path")->GetString();
  EXPECT_EQ(made.find('%'), std::string::npos) << made;
  EXPECT_EQ(made.front(), '/') << made;
  EXPECT_EQ(fs::path(made).filename(), "Msi") << made;
  EXPECT_EQ(fs::path(made).parent_path().filename(), "vqdata") << made;
}

// A file the user cannot use where the package goes is deleted by the
// user's helper, never by the daemon.
TEST_F(SelfUpdateWorkerTest, AnUnusableDownloadPathIsDeletedThroughTheHelper) {
  const std::string path = Download(signed_);
  const std::string dest = msiFolder_ + "/orvalon_2.1.0_amd64.deb";
  WriteFile(dest, "left over");
  std::vector<std::string> replies = DownloadReplies(path);
  // The path check now answers false, and one more reply is put right after it for the deletion
  // that follows; the remaining steps move back by one, six in all.
  replies[0] = Reply("false");
  replies.insert(replies.begin() + 1, kYes);
  std::vector<std::string> received;
  EXPECT_EQ(Run(Params(self_update_test::Md5(signed_)), replies, &received), 0) << LogText();
  ASSERT_EQ(received.size(), 6u);
  EXPECT_NE(received[1].find("\"action\": \"processFile\""), std::string::npos) << received[1];
  EXPECT_NE(received[1].find("\"type\": 1"), std::string::npos) << received[1];
  // The fake helper only answers and deletes nothing, so the file would be missing only if the
  // worker had removed it itself.
  EXPECT_TRUE(fs::exists(dest));  // the daemon left it to the helper
}

TEST_F(SelfUpdateWorkerTest, AMissingHelperProgramAnswers200AfterTheTrayWasClosed) {
  // The program is needed only when the files for the update are put together, so the package
  // still passes its checks and all five requests are made before the run fails.
  fs::remove(moduleDir_ + "/Tessmire");
  const std::string path = Download(signed_);
  std::vector<std::string> received;
  EXPECT_EQ(Run(Params(self_update_test::Md5(signed_)), DownloadReplies(path), &received), 200);
  ASSERT_EQ(received.size(), 5u);
  EXPECT_NE(received[4].find("\"label\": \"16\""), std::string::npos);
  EXPECT_NE(LogText().find("Failed to secure files from self-update!"), std::string::npos);
  EXPECT_FALSE(fs::exists(Record()));
}

// An installed launcher has no "data.dir", and a package without the tray
// program is still updated: the update program starts with what the
// launcher folder holds.
TEST_F(SelfUpdateWorkerTest, TheUpdateTakesWhatTheLauncherFolderHolds) {
  for (const char* missing : {"Lumivane", "data.dir"}) {
    SCOPED_TRACE(missing);
    const std::string kept = root_ + "/kept";
    // Moved aside, not deleted, so that it can be put back and each pass lacks one file only.
    fs::rename(moduleDir_ + "/" + missing, kept);
    FunctionalCore::gUpdateStarted = false;
    // A record left by the first pass would satisfy the wait below at once, even if the second
    // update never started.
    fs::remove(Record());
    const std::string path = Download(signed_);
    EXPECT_EQ(Run(Params(self_update_test::Md5(signed_)), DownloadReplies(path)), 0) << LogText();
    ASSERT_TRUE(self_update_test::WaitForPath(Record()));
    const std::vector<std::string> files = StrongboxFiles();
    // The update program itself must be there in both passes; only the file moved aside may be
    // absent.
    EXPECT_EQ(std::count(files.begin(), files.end(), "Tessmire"), 1) << ::testing::PrintToString(files);
    EXPECT_EQ(std::count(files.begin(), files.end(), missing), 0) << ::testing::PrintToString(files);
    fs::rename(kept, moduleDir_ + "/" + missing);
    // The first pass copies "data.dir" into the strongbox; left there, it would make the second
    // pass, which expects none, fail. The strongbox is then reset so that it starts anew after its
    // folder has been removed.
    fs::remove_all(moduleDir_ + "/DataSafe");
    ToolBox::Security::ResetStrongBoxForTests();
  }
}

}  // namespace
