// Test support: a local HTTPS stand-in of the platform's JSON-RPC services
// (media_service_standin.py, with a test authority and a server certificate
// for the platform's hosts made by the openssl program), and the fake helper
// program serving a user's pipe and calling that stand-in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/foundation/toolbox_time.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace service_test {

// Host names the stand-in's certificate is made for.
inline constexpr const char* kMediaHost = "media.quorvane.com";
inline constexpr const char* kMonitorHost = "monitor.quorvane.com";
// A security service outside the platform's certified domain.
inline constexpr const char* kPartnerHost = "crypt.partner.example";

// Waits (up to a minute, for a loaded machine) until the path exists.
inline bool WaitForPath(const std::string& path) {
  for (int i = 0; i < 1200; ++i) {
    if (std::filesystem::exists(path)) return true;
    ToolBox::Sleep(50);
  }
  return false;
}

// A test of the daemon's core whose web session `rosetteId` is bound to a
// helper serving the pipe `pipe`, with the time zone pinned to `timeZone`.
class BoundHelperTest : public core_testing::CoreTest {
 protected:
  BoundHelperTest(std::string rosetteId, std::string pipe, std::string timeZone)
      : rosetteId_(std::move(rosetteId)), pipe_(std::move(pipe)), timeZone_(std::move(timeZone)) {}
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    UserExtension::ClearTables();
    process_test::BindHelper(rosetteId_, pipe_, platform::CurrentUserName());
    setenv("TZ", timeZone_.c_str(), 1);
  }
  void TearDown() override {
    UserExtension::ClearTables();
    unsetenv("TZ");
    core_testing::CoreTest::TearDown();
  }
  RosetteRequestInfo Request() const { return process_test::ValidRequest(rosetteId_); }

  const std::string rosetteId_;
  const std::string pipe_;
  const std::string timeZone_;
  process_test::ScopedRuntimeFolder runtime_;
};

class ServiceStandIn {
 public:
  // Everything is made in `folder`, a new folder.
  explicit ServiceStandIn(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    const std::string f = "'" + folder + "'";
    const std::string quiet = " >/dev/null 2>&1";
    core_testing::WriteFile(folder + "/ext.cnf", std::string("subjectAltName=DNS:") + kMediaHost + ",DNS:" +
                                                     kMonitorHost + ",DNS:" + kPartnerHost + "\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ = std::system(("openssl req -x509" + ec + " -keyout " + f + "/ca.key -out " + f +
                       "/ca.pem -days 2 -subj '/CN=Test service CA' -addext basicConstraints=critical,CA:TRUE"
                       " -addext keyUsage=critical,keyCertSign,cRLSign" + quiet)
                          .c_str()) == 0 &&
          std::system(("openssl req" + ec + " -keyout " + f + "/key.pem -out " + f + "/req.csr -subj '/CN=" +
                       kMediaHost + "'" + quiet)
                          .c_str()) == 0 &&
          std::system(("openssl x509 -req -in " + f + "/req.csr -CA " + f + "/ca.pem -CAkey " + f +
                       "/ca.key -CAcreateserial -days 2 -extfile " + f + "/ext.cnf -out " + f + "/cert.pem" + quiet)
                          .c_str()) == 0;
    if (!ok_) return;
    platform::StartRequest request;
    request.argv = {"python3", std::string(TEST_SOURCE_DIR) + "/launcher/web/media_service_standin.py", folder};
    platform::StartedProcess started;
    ok_ = !platform::StartProcess(request, started) && WaitForPath(folder + "/port");
    process_ = std::move(started.handle);
    if (ok_) port_ = core_testing::ReadFile(folder + "/port");
  }
  ~ServiceStandIn() {
    if (process_.IsValid()) process_.Kill();
  }
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  bool Ready() const { return ok_; }
  std::string CaFile() const { return folder_ + "/ca.pem"; }
  // Where the fake helper connects instead of the hosts' addresses.
  std::string Address() const { return "127.0.0.1:" + port_; }
  // Each request as "<path> <the JSON Python read, re-written>".
  std::vector<std::string> Requests() const { return core_testing::ReadLines(folder_ + "/requests.txt"); }

 private:
  std::string folder_;
  std::string port_;
  bool ok_ = false;
  platform::ProcessHandle process_;
};

#ifdef FAKE_HELPER_BINARY
// The fake helper program serving `pipe` as the test's own user and calling
// the stand-in for the action "CallWS".
class HelperProgram {
 public:
  HelperProgram(const std::string& pipe, const ServiceStandIn& service) {
    setenv("FAKE_HELPER_CA_FILE", service.CaFile().c_str(), 1);
    setenv("FAKE_HELPER_CONNECT_TO", service.Address().c_str(), 1);
    platform::StartRequest request;
    request.argv = {FAKE_HELPER_BINARY, "run", pipe};
    platform::StartedProcess started;
    ok_ = !platform::StartProcess(request, started) && WaitForPath(platform::PipePath(pipe));
    process_ = std::move(started.handle);
    unsetenv("FAKE_HELPER_CA_FILE");
    unsetenv("FAKE_HELPER_CONNECT_TO");
  }
  ~HelperProgram() {
    if (process_.IsValid()) process_.Kill();
  }
  HelperProgram(const HelperProgram&) = delete;
  HelperProgram& operator=(const HelperProgram&) = delete;

  bool Ready() const { return ok_; }

 private:
  bool ok_ = false;
  platform::ProcessHandle process_;
};

// A bound web session whose helper is the fake helper program, calling a
// running stand-in of the services for the action "CallWS".
class BoundServiceTest : public BoundHelperTest {
 protected:
  using BoundHelperTest::BoundHelperTest;
  void SetUp() override {
    BoundHelperTest::SetUp();
    service_ = std::make_unique<ServiceStandIn>(root_ + "/service");
    ASSERT_TRUE(service_->Ready());
    helper_ = std::make_unique<HelperProgram>(pipe_, *service_);
    ASSERT_TRUE(helper_->Ready());
  }
  void TearDown() override {
    helper_.reset();
    service_.reset();
    BoundHelperTest::TearDown();
  }

  const ServiceStandIn& Service() const { return *service_; }

 private:
  std::unique_ptr<ServiceStandIn> service_;
  std::unique_ptr<HelperProgram> helper_;
};
#endif

}  // namespace service_test
