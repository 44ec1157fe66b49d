// The panel tests' scripted engine: a fresh panel UI thread on the fake
// backend for every test, the web-view folder below the program's scratch
// folder (zyl_sys_panel_test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_test_support.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"
#include "platform/browser_host_fake_test_support.h"

namespace panel_testing {

using namespace std::chrono_literals;
using platform::browser_testing::FakeBrowserBackend;
using platform::browser_testing::FakeScript;

// Every test starts a fresh panel UI thread on the scripted backend.
class PanelFake : public ::testing::Test {
 protected:
  void SetUp() override {
    DataRoot();
    ::unsetenv("ZYLSysDlgWidth");
    ::unsetenv("ZYLSysDlgHeight");
    ::unsetenv("ZYLSysDlgNoCenter");
    ZYLSysResetPanelForTests();
    script_ = std::make_shared<FakeScript>();
    ZYLSysSetPanelBackendFactory([script = script_] { return std::make_unique<FakeBrowserBackend>(script); });
    ZYLSysSetPanelRequestDeadline(30s);
  }
  void TearDown() override {
    ZYLSysResetPanelForTests();
    ZYLSysSetPanelBackendFactory(nullptr);
    ZYLSysSetPanelRequestDeadline(60s);
  }

  platform::browser_testing::FakeWindow WindowOf(SimpleDlg* dlg) {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    auto found = script_->windows.find(dlg->Window());
    return found == script_->windows.end() ? platform::browser_testing::FakeWindow{} : found->second;
  }

  std::shared_ptr<FakeScript> script_;
};

}  // namespace panel_testing
