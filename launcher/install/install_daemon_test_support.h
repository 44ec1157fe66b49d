// Test support for installations through the real daemon: the daemon of a
// function test with a registry store of its own, the HTTPS stand-in of the
// platform and a medium maker whose media it serves. The stand-in's authority
// is the trust store of the daemon's program checks; the helper reaches the
// platform's hosts at the stand-in (helpers start with a clean environment:
// the settings lie beside the program).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "launcher/functions/function_daemon_test_support.h"
#include "launcher/install/install_medium_test_support.h"
#include "launcher/web/service_standin_test_support.h"

namespace install_test {

class InstallDaemonFixture : public function_test::FunctionDaemonTest {
 protected:
  void SetUp() override {
    function_test::FunctionDaemonTest::SetUp();
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();
    service_ = std::make_unique<service_test::ServiceStandIn>(root_ + "/svc");
    ASSERT_TRUE(service_->Ready());
    media_ = std::make_unique<MediumMaker>(Records(), root_ + "/svc", store_->Root());
    media_->MakeSigner();
    std::filesystem::copy_file(service_->CaFile(), bin_ + "/trust.pem");
    std::filesystem::permissions(bin_ + "/trust.pem", std::filesystem::perms(0644));
    function_test::WriteFile(bin_ + "/fake_helper.env", "FAKE_HELPER_CA_FILE=" + service_->CaFile() +
                                                            "\nFAKE_HELPER_CONNECT_TO=" + service_->Address() + "\n");
    Start();
  }
  void TearDown() override {
    function_test::FunctionDaemonTest::TearDown();
    service_.reset();
    store_.reset();
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<service_test::ServiceStandIn> service_;
  std::unique_ptr<MediumMaker> media_;
};

}  // namespace install_test
