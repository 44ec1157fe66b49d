// A whole installation run in this process through the install function's
// handler, where the daemon's state (locks, strongbox, pipe server) can be
// looked at: the media look-up answered by a local HTTPS stand-in of the
// platform, a zip medium made here (install_medium_test_support.h)
// downloaded for real by the helper Tessmire, copied, hashed, unpacked,
// checked, and its installer run, which registers the product in the
// registry store. install_daemon_test.cpp runs the same through the real
// daemon with curl.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/launcher_core.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/strongbox.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/lock_table.h"
#include "launcher/install/install_medium_test_support.h"
#include "launcher/install/registry.h"
#include "launcher/web/service_standin_test_support.h"
#include "platform/pipe.h"
#include "platform/program_link_test_support.h"
#include "platform/registry_test_support.h"
#include "platform/service_test_support.h"
#include "platform/test_seams_test_support.h"

#if defined(TESSMIRE_BINARY) && defined(MEDIACHECK_PROGRAM) && defined(MEDIACHECK_TEST_PRIVATE_KEY)

namespace {

namespace fs = std::filesystem;
using install_test::Fault;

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
    media_ = std::make_unique<install_test::MediumMaker>(root_, root_ + "/svc", store_->Root());
    media_->MakeSigner();
    ToolBox::SetEnv("ZYLLD_TRUST_STORE", root_ + "/svc/ca.pem");
    // The real helper serves the bound session's pipe as this test's own
    // user; its HTTP client reaches the platform's hosts at the stand-in.
    const std::string helper = root_ + "/helper";
    fs::create_directories(helper);
    platform::testing::LinkOrCopyProgram(TESSMIRE_BINARY, helper + "/Tessmire");
    core_testing::WriteFile(helper + "/data.dir", helper + "/data\n");
    const std::string to = ":443:" + service_->Address();
    helper_ = std::make_unique<platform::testing::StartedProgram>(
        std::vector<std::string>{helper + "/Tessmire", "run", pipe_},
        std::map<std::string, std::string>{{"ZYLLD_HTTP_CA_FILE", service_->CaFile()},
                                           {"ZYLLD_HTTP_CONNECT_TO", std::string(service_test::kMediaHost) + to + "," +
                                                                         service_test::kMonitorHost + to},
                                           {"QMB_TVX_TMP", helper},
                                           {"DISPLAY", ""},
                                           {"XDG_SESSION_ID", ""},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}},
        helper + "/out", helper + "/out");
    ASSERT_TRUE(service_test::WaitForPath(platform::PipePath(pipe_))) << core_testing::ReadFile(helper + "/out");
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

  std::string MakeMedium(const std::string& name, Fault fault) { return media_->Make(name, fault); }

  JSON::ValuePtr Request() const {
    JSON::Driver driver;
    EXPECT_TRUE(driver.Parse(install_test::kInstallRequest));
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
  std::unique_ptr<platform::testing::StartedProgram> helper_;
  std::unique_ptr<install_test::MediumMaker> media_;
};

TEST_F(InstallEndToEndTest, AMediumIsDownloadedCheckedAndInstalled) {
  SKIP_WITHOUT_TEST_SEAMS();
  MakeMedium("product", Fault::kNone);
  JSON::ValuePtr result;
  ASSERT_EQ(Install(result), 0) << core_testing::DaemonLogText(MainData());
  // The installer registered the product.
  const auto installed = Installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed.front().GetTargetPath(), "/usr");
  // Split mode: the pipe server ran beside the installer and is gone.
  const std::string arguments = core_testing::ReadFile(media_->InstallerRecord());
  EXPECT_NE(arguments.find("--multi "), std::string::npos) << arguments;
  EXPECT_NE(arguments.find("-env ZYLInstallerPipeName=VqInstallerAdminPipe_"), std::string::npos) << arguments;
  const std::string pipeServer = core_testing::ReadFile(media_->PipeServerRecord());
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
  SKIP_WITHOUT_TEST_SEAMS();
  struct Case {
    Fault fault;
    int code;
  };
  const Case cases[] = {
      {Fault::kChangedByte, 175},     {Fault::kWrongMd5, 154},        {Fault::kTwoTopEntries, 166},
      {Fault::kUnsignedProgram, 175}, {Fault::kRelaunchLayout, 175}, {Fault::kInstallerFails, 158},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(install_test::FaultName(c.fault));
    fs::remove(media_->InstallerRecord());
    MakeMedium("faulty" + std::to_string(n++), c.fault);
    JSON::ValuePtr result;
    EXPECT_EQ(Install(result), c.code);
    EXPECT_TRUE(Installed().empty());
    // Only the failing installer itself ever ran.
    EXPECT_EQ(fs::exists(media_->InstallerRecord()), c.fault == Fault::kInstallerFails);
    EXPECT_EQ(FunctionalCore::DumpLocks(), "");
  }
}

}  // namespace

#endif
