// A whole installation: the media look-up answered by a local HTTPS stand-in
// of the platform, a zip medium made here (its manifests signed with the
// build's key, its programs signed with a test authority) downloaded for real
// by the helper program, copied, hashed, unpacked, checked, and its installer
// run, which registers the product in the registry store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/launcher_core.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/lock_table.h"
#include "launcher/install/registry.h"
#include "launcher/web/service_standin_test_support.h"
#include "platform/registry_test_support.h"

#if defined(FAKE_HELPER_BINARY) && defined(MEDIACHECK_PROGRAM) && defined(MEDIACHECK_TEST_PRIVATE_KEY)

namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return output;
}

std::string Q(const std::string& text) { return "'" + text + "'"; }

// How a run's medium differs from a good one.
enum class Fault { kNone, kChangedByte, kWrongMd5, kTwoTopEntries, kUnsignedProgram, kInstallerFails };

class InstallEndToEndTest : public service_test::BoundHelperTest {
 protected:
  InstallEndToEndTest() : BoundHelperTest("e2e-install", "e2e_install_pipe", "UTC") {}

  void SetUp() override {
    BoundHelperTest::SetUp();
    PointTo(base_);
    std::filesystem::create_directories(MainData());
    core_testing::WriteFile(MainData() + "/launcher.conf", "LOGLEVEL=internal\n");
    // The daemon's own context: the strongbox works only there.
    ASSERT_TRUE(LauncherCore::Initialize(FileAndFoldersManager::kContextService, "Orvalon_service", "", ""));
    Registry::ResetForTests();
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
    ToolBox::Security::ResetStrongBoxForTests();
    FunctionalCore::ClearLocksForTests();
    service_ = std::make_unique<service_test::ServiceStandIn>(root_ + "/svc");
    ASSERT_TRUE(service_->Ready());
    // Program signer, chained to the stand-in's authority, which is the
    // trust store of this run.
    const std::string s = Q(root_ + "/svc");
    Shell("openssl req -newkey rsa:2048 -nodes -keyout " + s + "/signer.key -out " + s +
          "/signer.csr -subj /CN=signer");
    Shell("openssl x509 -req -in " + s + "/signer.csr -CA " + s + "/ca.pem -CAkey " + s +
          "/ca.key -CAcreateserial -days 2 -out " + s + "/signer.pem");
    ToolBox::SetEnv("ZYLLD_TRUST_STORE", root_ + "/svc/ca.pem");
    helper_ = std::make_unique<service_test::HelperProgram>(pipe_, *service_);
    ASSERT_TRUE(helper_->Ready());
  }
  void TearDown() override {
    helper_.reset();
    service_.reset();
    ToolBox::SetEnv("ZYLLD_TRUST_STORE", "");
    FunctionalCore::ClearLocksForTests();
    ToolBox::Security::ResetStrongBoxForTests();
    Registry::ResetForTests();
    store_.reset();
    LauncherCore::ResetForTests();
    BoundHelperTest::TearDown();
  }

  void Sign(const std::string& file) {
    const std::string s = Q(root_ + "/svc");
    Shell("openssl cms -sign -binary -in " + Q(file) + " -signer " + s + "/signer.pem -inkey " + s +
          "/signer.key -outform DER -out " + Q(file + ".p7s"));
  }

  // Makes the medium "<name>.zip" in the stand-in's files and names it in
  // the look-up's answer; returns the archive's path.
  std::string MakeMedium(const std::string& name, Fault fault) {
    const std::string work = root_ + "/work_" + name;
    const std::string volume = work + "/Medium/1";
    fs::create_directories(volume + "/inst");
    core_testing::WriteFile(volume + "/1.txt", "volume 1\n");
    core_testing::WriteFile(volume + "/data.bin", std::string(5000, 'd'));
    core_testing::WriteFile(volume + "/inst/cafs.data", "CODE\\linux_x64\\ABC.Core h1 10 NO TOP_PRODUCT\n");
    const std::string key = store_->Root() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Quorvane/Cygnet/GA1/Full/E2E";
    const std::string exitCode = fault == Fault::kInstallerFails ? "3" : "0";
    core_testing::WriteFile(volume + "/setup_noUAC",
                            "#!/bin/sh\n"
                            "echo \"$@\" > '" +
                                root_ +
                                "/installer_arguments'\n"
                                "[ " +
                                exitCode + " -eq 0 ] || exit " + exitCode +
                                "\n"
                                "mkdir -p '" +
                                key +
                                "'\n"
                                "printf '[STR]\\nR1\\n' > '" +
                                key +
                                "/Level.regval'\n"
                                "printf '[STR]\\n/usr\\n' > '" +
                                key +
                                "/Path.regval'\n"
                                "printf '[STR]\\nlinux_x64\\n' > '" +
                                key + "/Osds.regval'\n");
    core_testing::WriteFile(volume + "/Kestrun", "#!/bin/sh\necho \"$$ $@\" > '" + root_ +
                                                     "/pipe_server_arguments'\n"
                                                     "exec sleep 300\n");
    fs::permissions(volume + "/setup_noUAC", fs::perms(0755));
    fs::permissions(volume + "/Kestrun", fs::perms(0755));
    Sign(volume + "/setup_noUAC");
    Sign(volume + "/Kestrun");
    if (fault == Fault::kUnsignedProgram) {
      core_testing::WriteFile(volume + "/tool", "#!/bin/sh\n");
      fs::permissions(volume + "/tool", fs::perms(0755));
    }
    Shell(Q(MEDIACHECK_PROGRAM) + " -generate -CD1Path " + Q(volume) + " -privKey " + Q(MEDIACHECK_TEST_PRIVATE_KEY) +
          " -quiet </dev/null");
    if (fault == Fault::kChangedByte) core_testing::WriteFile(volume + "/data.bin", std::string(4999, 'd') + "e");
    if (fault == Fault::kTwoTopEntries) core_testing::WriteFile(work + "/stray.txt", "second top entry");
    fs::create_directories(root_ + "/svc/files");
    const std::string archive = root_ + "/svc/files/" + name + ".zip";
    // Python's zipfile keeps the files' modes in the archive.
    Shell("cd " + Q(work) +
          " && python3 -c 'import os, sys, zipfile\n"
          "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
          "    for top, dirs, files in os.walk(\".\"):\n"
          "        for f in files: z.write(os.path.join(top, f))\n' " +
          Q(archive));
    std::string md5 = Shell("md5sum " + Q(archive)).substr(0, 32);
    if (fault == Fault::kWrongMd5) md5 = std::string(32, '0');
    core_testing::WriteFile(root_ + "/svc/media.json",
                            R"([{"url": "https://media.quorvane.com/files/)" + name + R"(.zip", "md5": ")" + md5 +
                                R"(", "size": "1", "CAFPath": "https://media.quorvane.com/caf/CODE/linux_x64/c",
                                "description": "e2e medium", "codeLevel": "x", "os": "linux_x64"}])");
    return archive;
  }

  JSON::ValuePtr Request() const {
    JSON::Driver driver;
    EXPECT_TRUE(driver.Parse(
        R"({"processToInstallForOid": [{"oiid": "OI", "process": ["ABC"]}], "release": "R1",
            "codeLevel": "20240131T101500Z", "webServiceURL": "https://media.quorvane.com/ws/",
            "LoggingWebServiceURL": "https://monitor.quorvane.com/mon/", "defaultTargetPath": "/usr"})"));
    return driver.GetRoot();
  }

  int Install(JSON::ValuePtr& result) {
    std::string comment;
    return FunctionalCore::Install(BoundHelperTest::Request(), Request(), result, comment);
  }

  std::vector<CygnetInstall> Installed() {
    std::vector<CygnetInstall> found;
    Registry::FindInstall(found, "", "", "", "");
    return found;
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<service_test::ServiceStandIn> service_;
  std::unique_ptr<service_test::HelperProgram> helper_;
};

TEST_F(InstallEndToEndTest, AMediumIsDownloadedCheckedAndInstalled) {
  MakeMedium("product", Fault::kNone);
  JSON::ValuePtr result;
  ASSERT_EQ(Install(result), 0) << core_testing::DaemonLogText(MainData());
  // The installer registered the product.
  const auto installed = Installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed.front().GetTargetPath(), "/usr");
  // Split mode: the pipe server ran beside the installer and is gone.
  const std::string arguments = core_testing::ReadFile(root_ + "/installer_arguments");
  EXPECT_NE(arguments.find("--multi "), std::string::npos) << arguments;
  EXPECT_NE(arguments.find("-env ZYLInstallerPipeName=VqInstallerAdminPipe_"), std::string::npos) << arguments;
  const std::string pipeServer = core_testing::ReadFile(root_ + "/pipe_server_arguments");
  EXPECT_NE(pipeServer.find("--pipeserver -env ZYLInstallerPipeName=VqInstallerAdminPipe_"), std::string::npos);
  // Stopped: gone, or a zombie waiting to be reaped.
  const std::string stat = core_testing::ReadFile("/proc/" + pipeServer.substr(0, pipeServer.find(' ')) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  // The unpacked medium and the strongbox copies are gone; the download
  // stays in the media repository.
  const std::string strongbox = ToolBox::Security::GetStrongBoxPath(false);
  EXPECT_TRUE(fs::is_empty(strongbox)) << strongbox;
  // The monitoring stand-in received the request's records.
  bool records = false;
  for (const auto& line : service_->Requests()) {
    if (line.find("InstallationMonitoringV1::logRecords") != std::string::npos &&
        line.find("daemon-installer_end_status") != std::string::npos && line.find("SUCCESS") != std::string::npos) {
      records = true;
    }
  }
  EXPECT_TRUE(records);
  EXPECT_FALSE(FunctionalCore::IsBlockingOperationsAreRunning());
}

TEST_F(InstallEndToEndTest, AFaultyMediumIsRefusedBeforeItsInstallerRuns) {
  struct Case {
    Fault fault;
    int code;
  };
  const Case cases[] = {
      {Fault::kChangedByte, 175},     {Fault::kWrongMd5, 156},       {Fault::kTwoTopEntries, 166},
      {Fault::kUnsignedProgram, 175}, {Fault::kInstallerFails, 158},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    fs::remove(root_ + "/installer_arguments");
    MakeMedium("faulty" + std::to_string(n++), c.fault);
    JSON::ValuePtr result;
    EXPECT_EQ(Install(result), c.code);
    EXPECT_TRUE(Installed().empty());
    // Only the failing installer itself ever ran.
    EXPECT_EQ(fs::exists(root_ + "/installer_arguments"), c.fault == Fault::kInstallerFails);
    EXPECT_EQ(FunctionalCore::DumpLocks(), "");
  }
}

}  // namespace

#endif
