// A whole installation through the real daemon: curl sends "installMedia"
// through the route "function" to Orvalon in its console test mode; the
// daemon's helper is the fake helper program, which calls the platform's
// HTTPS stand-in for the media look-up and the monitoring records and
// downloads the zip medium from it; the daemon copies, hashes, unpacks and
// checks the medium and has its installer run, which registers the product;
// "discoverAllInstall" then lists it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if defined(ORVALON_BINARY) && defined(FAKE_HELPER_BINARY) && defined(MEDIACHECK_PROGRAM) && \
    defined(MEDIACHECK_TEST_PRIVATE_KEY)

#include "launcher/functions/function_daemon_test_support.h"
#include "launcher/install/install_medium_test_support.h"
#include "launcher/web/service_standin_test_support.h"

namespace {

namespace fs = std::filesystem;
using install_test::Fault;

class InstallDaemonTest : public function_test::FunctionDaemonTest {
 protected:
  void SetUp() override {
    function_test::FunctionDaemonTest::SetUp();
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
    service_ = std::make_unique<service_test::ServiceStandIn>(root_ + "/svc");
    ASSERT_TRUE(service_->Ready());
    media_ = std::make_unique<install_test::MediumMaker>(Records(), root_ + "/svc", store_->Root());
    media_->MakeSigner();
    // The stand-in's authority is the trust store of the daemon's program
    // checks; the helper reaches the platform's hosts at the stand-in (helpers
    // start with a clean environment: the settings lie beside the program).
    fs::copy_file(service_->CaFile(), bin_ + "/trust.pem");
    fs::permissions(bin_ + "/trust.pem", fs::perms(0644));
    function_test::WriteFile(bin_ + "/fake_helper.env", "FAKE_HELPER_CA_FILE=" + service_->CaFile() +
                                                            "\nFAKE_HELPER_CONNECT_TO=" + service_->Address() + "\n");
    Start();
  }
  void TearDown() override {
    function_test::FunctionDaemonTest::TearDown();
    service_.reset();
    store_.reset();
  }

  function_test::Answer Install() { return Call("installMedia", install_test::kInstallRequest); }

  // The target paths of the installations "discoverAllInstall" lists, as
  // Python reads its answer: "<returnCode> [<path>, ...]".
  std::string Listed() {
    const function_test::Answer answer = Call("discoverAllInstall", "{}");
    const std::string file = root_ + "/discovered.json";
    function_test::WriteFile(file, answer.raw);
    return http_test::Output("/usr/bin/python3 -c \"import json, sys; a = json.load(open(sys.argv[1])); "
                             "print(a['returnCode'], [o['targetPath'] for o in a['content']])\" " +
                             http_test::Quote(file));
  }

  // What the strongbox holds (the archive copies and unpacked media).
  std::vector<std::string> InStrongbox() const {
    std::vector<std::string> found;
    if (!fs::exists(bin_ + "/DataSafe")) return found;
    for (const auto& entry : fs::recursive_directory_iterator(bin_ + "/DataSafe")) {
      found.push_back(entry.path().string());
    }
    return found;
  }

  // The monitoring records the stand-in received.
  std::vector<std::string> MonitoringRecords(const std::string& key) const {
    std::vector<std::string> found;
    for (const auto& line : service_->Requests()) {
      if (line.find("InstallationMonitoringV1::logRecords") != std::string::npos &&
          line.find(key) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<service_test::ServiceStandIn> service_;
  std::unique_ptr<install_test::MediumMaker> media_;
};

TEST_F(InstallDaemonTest, AWebPagesInstallRequestInstallsTheMedium) {
  EXPECT_EQ(Listed(), "0 []\n");
  media_->Make("product", Fault::kNone);
  const function_test::Answer answer = Install();
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  // The installer registered the product, which the daemon now lists.
  EXPECT_EQ(Listed(), "0 ['/usr']\n");
  // Split mode: the installer got its aggregation file and the pipe name it
  // shares with the pipe server, which ran beside it.
  const std::string arguments = function_test::ReadFile(media_->InstallerRecord());
  EXPECT_NE(arguments.find("--multi "), std::string::npos) << arguments;
  EXPECT_NE(arguments.find("-env ZYLInstallerPipeName=VqInstallerAdminPipe_"), std::string::npos) << arguments;
  EXPECT_NE(function_test::ReadFile(media_->PipeServerRecord()).find("--pipeserver -env ZYLInstallerPipeName="),
            std::string::npos);
  // The medium was looked up at the stand-in by the helper.
  bool lookedUp = false;
  for (const auto& line : service_->Requests()) lookedUp = lookedUp || line.find("::find") != std::string::npos;
  EXPECT_TRUE(lookedUp);
  // The unpacked medium and the archive's copy are gone.
  EXPECT_EQ(InStrongbox(), std::vector<std::string>());
  // The monitoring stand-in received the download and the installer's end.
  EXPECT_FALSE(MonitoringRecords("daemon-media_download_end_time").empty());
  const auto ends = MonitoringRecords("daemon-installer_end_status");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends.front().find("SUCCESS"), std::string::npos) << ends.front();
}

TEST_F(InstallDaemonTest, AFaultyMediumIsRefusedBeforeItsInstallerRuns) {
  struct Case {
    Fault fault;
    int code;
    const char* logged;  // what the daemon's log says of the refusal
  };
  const Case cases[] = {
      {Fault::kChangedByte, 175, "media[Medium] cannot be used due to the fact it does not pass the MediaChecker"},
      {Fault::kWrongMd5, 156, "} Failed to copy media's archive in local directory!"},
      {Fault::kTwoTopEntries, 166, "} Failed to find the media's sub-folder within the zip directory: "},
      {Fault::kUnsignedProgram, 175, "critial file(s) are not trusted:\n"},
      // Checked in the daemon's own process, never handed to a copy.
      {Fault::kRelaunchLayout, 175, "media[1] cannot be used due to the fact it does not pass the MediaChecker"},
      {Fault::kInstallerFails, 158, "[InstallerCommand::HandleFinishedInstallationProcess] Return code: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(install_test::FaultName(c.fault));
    fs::remove(media_->InstallerRecord());
    const std::string name = "faulty" + std::to_string(n++);
    media_->Make(name, c.fault);
    const function_test::Answer answer = Install();
    EXPECT_EQ(answer.code, c.code) << answer.raw;
    EXPECT_TRUE(Logged(c.logged)) << LogText();
    // Only the failing installer itself ever ran.
    EXPECT_EQ(fs::exists(media_->InstallerRecord()), c.fault == Fault::kInstallerFails);
    EXPECT_EQ(InStrongbox(), std::vector<std::string>());
  }
  // The changed file is among the checker's findings; nothing was
  // installed.
  EXPECT_TRUE(Logged("data.bin")) << LogText();
  EXPECT_EQ(Listed(), "0 []\n");
  // No lock is left: a good medium installs after the refusals.
  media_->Make("product", Fault::kNone);
  EXPECT_EQ(Install().code, 0) << LogText();
}

}  // namespace

#endif
