// The real daemon updates itself: curl calls "selfUpdate" through the route
// "function" (console test mode, unencrypted arguments); the daemon's helper
// is the fake helper program, which downloads for real over HTTPS from a
// local stand-in of the download server; the package is built and signed by
// the packaging scripts; the update program is the fake helper's copy, which
// writes down its arguments and holds the update marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/functions/self_update_test_support.h"
#include "launcher/process/package_version_test_support.h"
#include "launcher/web/http_test_support.h"
#include "platform/process.h"
#include "platform/test_seams_test_support.h"

namespace {

namespace fs = std::filesystem;
using core_testing::ReadFile;
using core_testing::ReadLines;
using core_testing::WriteFile;
using http_test::Output;
using http_test::Quote;

constexpr const char* kRosetteId = "0d7e9c1a-5b2f-4c3d-8e4f-a1b2c3d4e5f6";
const std::string kDownloads = "https://dl.quorvane.com/launcher/";

class SelfUpdateDaemonTest : public http_test::DaemonTest {
 protected:
  void SetUp() override {
    http_test::DaemonTest::SetUp();
    const std::string pki = root_ + "/pki";
    ASSERT_TRUE(self_update_test::MakeAuthority(pki + "/ours", "Launcher"));
    ASSERT_TRUE(self_update_test::MakeAuthority(pki + "/foreign", "Foreign"));
    ASSERT_TRUE(self_update_test::MakeAuthority(pki + "/service", "Service"));
    // The stand-in's server certificate, for the download and service hosts.
    server_ = root_ + "/server";
    fs::create_directories(server_ + "/files");
    fs::create_directories(server_ + "/ws");
    ASSERT_EQ(Output("cd " + Quote(server_) +
                     " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem "
                     "-out req.csr -subj /CN=dl.quorvane.com 2>/dev/null"
                     " && printf 'subjectAltName=DNS:dl.quorvane.com,DNS:ws.quorvane.com\\n' > san.ext"
                     " && openssl x509 -req -in req.csr -CA " + pki + "/service/ca.pem -CAkey " + pki +
                     "/service/ca.key -CAcreateserial -days 2 -extfile san.ext -out cert.pem 2>/dev/null && echo ok"),
              "ok\n");

    // The packages: one signed by the launcher's signer, one by a foreign
    // signer, one without a signature.
    const std::string build = root_ + "/build";
    fs::create_directories(build);
    WriteFile(build + "/Orvalon", "#!/bin/sh\nexit 0\n");
    for (const std::string name : {"signed", "foreign", "unsigned"}) {
      const std::string package = self_update_test::BuildPackage(build, "2.1.0", root_ + "/" + name);
      ASSERT_FALSE(package.empty());
      fs::copy_file(package, server_ + "/files/" + name + ".deb");
    }
    ASSERT_TRUE(self_update_test::SignPackage(server_ + "/files/signed.deb", pki + "/ours"));
    ASSERT_TRUE(self_update_test::SignPackage(server_ + "/files/foreign.deb", pki + "/foreign"));
    signedHash_ = self_update_test::Md5(server_ + "/files/signed.deb");

    platform::StartRequest request;
    request.argv = {"python3", std::string(TEST_SOURCE_DIR) + "/launcher/functions/self_update_server_standin.py",
                    server_};
    platform::StartedProcess started;
    ASSERT_FALSE(platform::StartProcess(request, started));
    standIn_ = std::move(started.handle);
    ASSERT_TRUE(self_update_test::WaitForPath(server_ + "/port"));

    // The daemon's folder: the fake helper as its helper program (with the
    // runtime folder and the stand-in's authority and address beside it, as
    // helpers start with a clean environment), a tray program, the
    // launcher's trust store, and the console test mode taking arguments
    // unencrypted.
    fs::copy_file(FAKE_HELPER_BINARY, bin_ + "/Tessmire");
    WriteFile(bin_ + "/Lumivane", "tray");
    WriteFile(bin_ + "/runtime_dir", root_ + "/rt\n");
    WriteFile(bin_ + "/fake_helper.env", "FAKE_HELPER_CA_FILE=" + pki + "/service/ca.pem\nFAKE_HELPER_CONNECT_TO=127.0.0.1:" +
                                             ReadFile(server_ + "/port") + "\n");
    fs::copy_file(pki + "/ours/ca.pem", bin_ + "/trust.pem");
    WriteFile(bin_ + "/launcher.conf", "LOGLEVEL=debug\nTEST_MODE=raw\nNO_NEED_SEC\n");
    // The daemon compares versions with a throwaway dpkg database (inherited
    // through ZYLLD_DPKG_ROOT), empty unless a test installs a launcher there.
    dpkgRoot_ = root_ + "/dpkg-root";
    package_version_test::MakeDpkgRoot(dpkgRoot_);
    ::setenv("ZYLLD_DPKG_ROOT", dpkgRoot_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZYLLD_DPKG_ROOT");
    WriteFile(root_ + "/rt/update.release", "");
    if (standIn_.IsValid()) standIn_.Kill();
    http_test::DaemonTest::TearDown();
  }

  // Calls "selfUpdate" with `params` at protocol version `version`; the
  // answer's return code, as jq reads it.
  std::string SelfUpdate(const std::string& params, const std::string& version = "3.1") {
    return Function("selfUpdate", params, version);
  }
  std::string Function(const std::string& function, const std::string& params, const std::string& version = "3.1") {
    const std::string argument = root_ + "/argument.json";
    WriteFile(argument, "{\"functionName\": \"" + function + "\", \"params\": " + params + "}");
    const std::string answer = Output("curl -s --max-time 120 -X POST --data " +
                                      Quote("version=" + version + "&rosetteId=" + kRosetteId + "&cryptws=none") +
                                      " --data-urlencode arg@" + Quote(argument) + " " + Url("function"));
    const std::string code = Output("printf '%s' " + Quote(answer) + " | jq -r .returnCode");
    EXPECT_NE(code, "") << answer;
    return code.empty() ? code : code.substr(0, code.size() - 1);
  }

  std::string Params(const std::string& file, const std::string& hash, const std::string& size = "65536") {
    return "{\"url\": \"" + kDownloads + file + "?session=9\", \"hash\": \"" + hash + "\", \"size\": " + size + "}";
  }

  std::string Record() const { return root_ + "/rt/update.args"; }

  std::string server_;
  std::string signedHash_;
  std::string dpkgRoot_;
  platform::ProcessHandle standIn_;
};

TEST_F(SelfUpdateDaemonTest, ASignedPackageIsDownloadedCheckedAndHandedOn) {
  Start();
  const std::string foreignHash = self_update_test::Md5(server_ + "/files/foreign.deb");
  WriteFile(server_ + "/ws/empty", R"({"result": []})");
  struct Case {
    const char* what;
    std::string params;
    std::string version;
    std::string code;
  } cases[] = {
      {"unsigned", Params("unsigned.deb", self_update_test::Md5(server_ + "/files/unsigned.deb")), "3.1", "212"},
      {"foreign signer", Params("foreign.deb", foreignHash), "3.1", "212"},
      {"wrong hash", Params("signed.deb", "0123456789abcdef0123456789abcdef"), "3.1", "202"},
      {"download fails", Params("missing.deb", signedHash_), "3.1", "202"},
      {"http url", "{\"url\": \"http://dl.quorvane.com/launcher/signed.deb\", \"hash\": \"ab\", \"size\": 1}", "3.1",
       "211"},
      {"empty service answer", "{\"ws\": \"https://ws.quorvane.com/empty\"}", "3.1", "205"},
      {"size as text", Params("signed.deb", signedHash_, "\"4096\""), "3.1", "203"},
      // The size refusal left no lock behind: the next call is not busy.
      {"old protocol version", Params("signed.deb", signedHash_), "1.9", "104"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SelfUpdate(c.params, c.version), c.code) << LogText();
    EXPECT_FALSE(fs::exists(Record()));
  }
  EXPECT_TRUE(Logged("[SelfUpdateInt2-(3.1)] The given Installer ["));
  EXPECT_TRUE(Logged("] is not trusted!"));
  EXPECT_TRUE(Logged("] is not the good one!"));
  EXPECT_TRUE(Logged("Invalid JSON inside the 'result' field was returned by the Web service "
                     "\"https://ws.quorvane.com/empty\""));

  // The tray listens for its window messages.
  const std::string trayFile = root_ + "/tray.txt";
  platform::testing::StartedProgram tray({FAKE_HELPER_BINARY, "window", "VqLauncherTray", trayFile},
                                         {{"ZYLLD_RUNTIME_DIR", root_ + "/rt"}}, root_ + "/tray.out",
                                         root_ + "/tray.err");
  ASSERT_TRUE(self_update_test::WaitForPath(root_ + "/rt/VqLauncherTray.window")) << ReadFile(root_ + "/tray.err");

  // The hash in capitals: the package is taken.
  std::string upper = signedHash_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(SelfUpdate(Params("signed.deb", upper)), "0") << LogText();
  ASSERT_TRUE(self_update_test::WaitForPath(Record()));
  const std::vector<std::string> args = ReadLines(Record());
  ASSERT_EQ(args.size(), 5u) << ReadFile(Record());
  EXPECT_EQ(args[0], "update");
  // The package: the daemon's copy in its strongbox, with its signature.
  EXPECT_EQ(fs::path(args[1]).parent_path().parent_path(), fs::path(bin_ + "/DataSafe"));
  EXPECT_EQ(self_update_test::Md5(args[1]), signedHash_);
  EXPECT_EQ(Output("openssl cms -verify -binary -inform DER -in " + Quote(args[1] + ".p7s") + " -content " +
                   Quote(args[1]) + " -CAfile " + Quote(root_ + "/pki/ours/ca.pem") +
                   " -purpose any -out /dev/null 2>&1"),
            "CMS Verification successful\n");
  EXPECT_EQ(fs::path(args[2]).parent_path(), fs::path(root_ + "/data/Quorvane/Orvalon/logs/update_logs"));
  EXPECT_EQ(args[3], bin_);
  EXPECT_EQ(Output("printf '%s' " + Quote(args[4]) + " | jq -c 'keys'"), "[\"session_id\",\"user_name\"]\n");
  // The update program runs from a fresh strongbox folder holding the helper,
  // the tray and "data.dir".
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(bin_ + "/DataSafe")) {
    found.push_back(entry.path().filename().string());
  }
  for (const char* name : {"Tessmire", "Lumivane", "data.dir"}) {
    EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name;
  }
  // The tray was closed.
  ASSERT_TRUE(http_test::WaitUntil([&] { return tray.Ended(); }));
  EXPECT_EQ(ReadFile(trayFile), "16 0 0\n") << LogText();
  EXPECT_TRUE(Logged("[SelfUpdateInt2-(3.1)] (0) Successfully ran command: "));
  // The package and its signature were fetched from the download server.
  const std::string requests = ReadFile(server_ + "/requests.txt");
  EXPECT_NE(requests.find("GET /launcher/signed.deb?session=9\n"), std::string::npos) << requests;
  EXPECT_NE(requests.find("GET /launcher/signed.deb.p7s?session=9\n"), std::string::npos) << requests;

  // While the update program runs, a second update is refused.
  EXPECT_EQ(SelfUpdate(Params("signed.deb", signedHash_)), "210");

  // Nor does an installation start meanwhile: busy, and what the update
  // program works from stays, also when the daemon is restarted after a
  // crash.
  const std::string install = R"({"processToInstallForOid": [{"oiid": "OI", "process": ["ABC"]}], "release": "R1"})";
  EXPECT_EQ(Function("installMedia", install), "100") << LogText();
  std::string program;
  for (const auto& entry : fs::recursive_directory_iterator(bin_ + "/DataSafe")) {
    if (entry.path().filename() == "Tessmire") program = entry.path().string();
  }
  EXPECT_TRUE(fs::exists(args[1]));
  EXPECT_TRUE(fs::exists(program));
  Restart(SIGKILL);
  EXPECT_EQ(Function("installMedia", install), "100") << LogText();
  EXPECT_TRUE(fs::exists(args[1]));
  EXPECT_TRUE(fs::exists(program));

  // The unit's restart that the package's maintainer scripts make removes the
  // runtime folder, the marker and the daemon's record with it, while the
  // update program runs on: the restarted daemon knows it from the
  // strongbox's owner records, refuses installations and a second update.
  program_->Signal(SIGTERM);
  program_->Wait();
  program_.reset();
  fs::remove(root_ + "/rt/Orvalon_UPDATE_MUTEX");
  fs::remove(root_ + "/rt/Orvalon_UPDATE_PROGRAM");
  const std::string logs = root_ + "/data/Quorvane/Orvalon/logs/Orvalon_service";
  fs::rename(logs, logs + ".restarted");
  Start();
  EXPECT_EQ(Function("installMedia", install), "100") << LogText();
  EXPECT_EQ(SelfUpdate(Params("signed.deb", signedHash_)), "210") << LogText();
  EXPECT_TRUE(fs::exists(args[1]));
  EXPECT_TRUE(fs::exists(program));
  // The update program ends: an installation is no longer refused as busy.
  WriteFile(root_ + "/rt/update.release", "");
  EXPECT_TRUE(http_test::WaitUntil([&] { return Function("installMedia", install) != "100"; })) << LogText();
}

// A page cannot put back an older launcher: the signed package, older than
// the launcher that dpkg's database holds, is refused with 203 and the update
// program never starts.
TEST_F(SelfUpdateDaemonTest, APackageOlderThanTheInstalledLauncherIsRefused) {
  SKIP_WITHOUT_TEST_SEAMS();
  package_version_test::MakeDpkgRoot(dpkgRoot_, "orvalon", "3.0.0");
  Start();
  EXPECT_EQ(SelfUpdate(Params("signed.deb", signedHash_)), "203") << LogText();
  EXPECT_TRUE(Logged("cannot be installed: its version 2.1.0 is older than the installed version 3.0.0 of orvalon: "
                     "a downgrade is refused."))
      << LogText();
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_EQ(Output("dpkg-query --admindir=" + Quote(dpkgRoot_ + "/var/lib/dpkg") + " -W -f='${Version}' orvalon"),
            "3.0.0");
}

// The update from a launcher installed by its real package: the package is
// built from this build's daemon (and the fake helper in the place of the
// helper program) and installed with dpkg into a throwaway root; the daemon
// runs from that layout, which has no "data.dir" and no tray program, with
// its data in the system's state folder (a private mount of a test folder
// over /var/lib). Building the package takes most of a minute on a loaded
// machine: a long test.
class LongSelfUpdateFromPackageTest : public SelfUpdateDaemonTest {
 protected:
  void SetUp() override {
    SelfUpdateDaemonTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string build = root_ + "/program_build";
    fs::create_directories(build);
    fs::create_hard_link(ORVALON_BINARY, build + "/Orvalon");
    fs::create_hard_link(FAKE_HELPER_BINARY, build + "/Tessmire");
    const std::string package =
        self_update_test::BuildPackage(build, "2.0.0", root_ + "/program_package", root_ + "/pki/ours/ca.pem");
    ASSERT_FALSE(package.empty());
    const std::string system = root_ + "/system";
    fs::create_directories(system + "/var/lib/dpkg/info");
    fs::create_directories(system + "/var/lib/dpkg/updates");
    WriteFile(system + "/var/lib/dpkg/status", "");
    ASSERT_EQ(Output("DEBIAN_FRONTEND=noninteractive dpkg --root=" + Quote(system) +
                     " --force-script-chrootless --force-depends --log=/dev/null -i " + Quote(package) +
                     " >/dev/null 2>&1 && echo installed"),
              "installed\n");

    // The installed layout, with the test's configuration beside the
    // daemon: its port, the console test mode, the fake helper's runtime
    // folder and the stand-in's address. No "data.dir", no tray program.
    const std::string installed = system + "/usr/lib/orvalon";
    ASSERT_FALSE(fs::exists(installed + "/data.dir"));
    ASSERT_FALSE(fs::exists(installed + "/Lumivane"));
    for (const char* name : {"server.port.http", "launcher.conf", "runtime_dir", "fake_helper.env"}) {
      fs::copy_file(bin_ + "/" + name, installed + "/" + name);
    }
    bin_ = installed;
    fs::create_directories(root_ + "/data");
    launcher_ = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                 "mount --bind \"$1\" /var/lib && shift && exec \"$@\"", "sh", root_ + "/data"};
  }
};

TEST_F(LongSelfUpdateFromPackageTest, TheInstalledLauncherHandsItsPackageToItsHelper) {
  Start();
  ASSERT_EQ(SelfUpdate(Params("signed.deb", signedHash_)), "0") << LogText();
  ASSERT_TRUE(self_update_test::WaitForPath(Record()));
  const std::vector<std::string> args = ReadLines(Record());
  ASSERT_EQ(args.size(), 5u) << ReadFile(Record());
  EXPECT_EQ(args[0], "update");
  EXPECT_EQ(self_update_test::Md5(args[1]), signedHash_);
  EXPECT_EQ(fs::path(args[1]).parent_path().parent_path(), fs::path(bin_ + "/DataSafe"));
  EXPECT_EQ(args[3], bin_);
  // The update log is in the system's state folder.
  EXPECT_EQ(fs::path(args[2]).parent_path(), fs::path("/var/lib/Quorvane/Orvalon/logs/update_logs"));
  EXPECT_TRUE(fs::is_directory(root_ + "/data/Quorvane/Orvalon/logs/update_logs"));
  // The update program's folder holds the helper alone, and the test mode of
  // the daemon (beside the entries, their owner records).
  std::vector<std::string> found;
  std::string programFolder;
  for (const auto& entry : fs::recursive_directory_iterator(bin_ + "/DataSafe")) {
    if (entry.is_regular_file() && entry.path().extension() != ".owner") {
      found.push_back(entry.path().filename().string());
      if (entry.path().filename() == "Tessmire") programFolder = entry.path().parent_path().string();
    }
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"Tessmire", "launcher.conf", "signed.deb", "signed.deb.p7s"}));
  EXPECT_EQ(ReadFile(programFolder + "/launcher.conf"), "TEST_MODE=raw\n");
}

}  // namespace
