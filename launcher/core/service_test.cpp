/*
 * Drives the service wrapper inside the test process, with a listener on the socket named by
 * NOTIFY_SOCKET standing in for the service manager. Run blocks until the service has stopped, so
 * the fixture starts it on a second thread while the test reads the status reports in the order
 * they were sent. The fake core either waits for its stop call or ends at once, which makes the
 * difference between a requested stop and a failure. A report left unread would be taken for the
 * next one.
 */
#include "launcher/core/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_test_support.h"

namespace {

using platform::testing::NotifyListener;

// A core that runs until it is asked to stop, as the launcher core's HTTP
// server does.
struct FakeCore {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool runResult = true;
  std::atomic<int> stopCalls{0};

  bool Run() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a stop that came before the wait: with `stop` already true the run
    // returns at once.
    changed.wait(lock, [this] { return stop; });
    return runResult;
  }
  bool Stop() {
    ++stopCalls;
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    changed.notify_all();
    return true;
  }
};

class ServiceWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Bound());
    ::setenv("NOTIFY_SOCKET", listener_.Path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }

  std::future<bool> Start(FakeCore& core) {
    // The core is captured by reference. Tests declare it before the future, whose destructor
    // waits for the run, so the core outlives its use.
    return std::async(std::launch::async, [&core] {
      return ServiceWrapper::Run([&core] { return core.Run(); }, [&core] { return core.Stop(); });
    });
  }

  NotifyListener listener_;
};

TEST_F(ServiceWrapperTest, StopRequestGoesThroughBothStopPathsInOrder) {
  FakeCore core;
  auto result = Start(core);
  EXPECT_EQ(listener_.Receive(), "STATUS=Starting");
  // Reading up to this report makes sure that the service is up before SIGTERM is sent to this
  // very process.
  EXPECT_EQ(listener_.Receive(), "READY=1\nSTATUS=Running");
  // A second run while one runs answers at once.
  EXPECT_TRUE(ServiceWrapper::Run([] { return false; }, [] { return false; }));

  ::kill(::getpid(), SIGTERM);
  std::vector<std::string> reports;
  for (int i = 0; i < 4; ++i) reports.push_back(listener_.Receive());
  // The handler's stop-pending (hint 4) comes first; the worker then reports
  // its own stop-pending (hint 6) and stopped (hint 7); the handler reports
  // stopped (hint 5) last.
  EXPECT_EQ(reports, (std::vector<std::string>{"STOPPING=1\nSTATUS=Stopping", "STOPPING=1\nSTATUS=Stopping",
                                               "STATUS=Stopped", "STATUS=Stopped"}));
  EXPECT_TRUE(result.get());
  EXPECT_EQ(core.stopCalls.load(), 2);  // the handler's and the worker's
  platform::ServiceStatus last = ServiceWrapper::GetStatus();
  EXPECT_EQ(last.state, platform::kServiceStopped);
  // The two stopped reports read alike on the socket; only the hint shows that the handler's 5
  // came after the worker's 7.
  EXPECT_EQ(last.waitHint, 5);
  EXPECT_EQ(last.win32ExitCode, 0);
  EXPECT_EQ(last.checkPoint, 0);
}

TEST_F(ServiceWrapperTest, ACoreThatFailsStopsTheServiceWithExitCode10) {
  FakeCore core;
  core.runResult = false;
  core.stop = true;  // the core ends by itself
  auto result = Start(core);
  std::vector<std::string> reports;
  for (int i = 0; i < 4; ++i) reports.push_back(listener_.Receive());
  EXPECT_EQ(reports[0], "STATUS=Starting");
  // 1066 is the Windows code which says that the service-specific code, here 10, holds the reason.
  EXPECT_EQ(reports[3], "STATUS=Stopped (exit code 1066, service exit code 10)");
  EXPECT_TRUE(result.get());
  platform::ServiceStatus last = ServiceWrapper::GetStatus();
  EXPECT_EQ(last.serviceSpecificExitCode, ServiceWrapper::kExitCoreFailed);
  // Without a stop request no handler report follows, so the worker's hint 7 stays the last.
  EXPECT_EQ(last.waitHint, 7);
}

TEST_F(ServiceWrapperTest, CheckPointsGrowOnlyForPendingStates) {
  FakeCore core;
  auto result = Start(core);
  // Takes the starting and running reports off the socket, so that each later Receive matches its
  // own status call.
  listener_.Receive();
  listener_.Receive();
  int before = -1;
  for (int i = 0; i < 3; ++i) {
    // Pause, continue and unknown controls re-report the current state.
    ServiceWrapper::SetStatus(platform::kServiceStartPending, 0, 0, false);
    int now = ServiceWrapper::GetStatus().checkPoint;
    // The first round only records whatever count start-up left; the second and third must each
    // add exactly one.
    if (before >= 0) {
      EXPECT_EQ(now, before + 1);
    }
    before = now;
    listener_.Receive();
  }
  ServiceWrapper::SetStatus(platform::kServiceRunning, 0, 0, false);
  EXPECT_EQ(ServiceWrapper::GetStatus().checkPoint, 0);
  listener_.Receive();
  for (int control : {int{platform::kServiceControlPause}, int{platform::kServiceControlContinue},
                      int{platform::kServiceControlInterrogate}, 42}) {
    ServiceWrapper::ServiceCtrlHandler(control);
    EXPECT_EQ(listener_.Receive(), "READY=1\nSTATUS=Running") << control;
  }
  core.Stop();
  EXPECT_TRUE(result.get());
}

TEST(ServiceWrapperOutsideServiceManager, TheDispatcherFails) {
  ::unsetenv("NOTIFY_SOCKET");
  bool ran = false;
  testing::internal::CaptureStdout();
  // The callback would set `ran`, so the flag shows whether the core was started without a service
  // manager.
  EXPECT_FALSE(ServiceWrapper::Run([&] { return ran = true; }, [] { return true; }));
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ran);
  EXPECT_NE(shown.find("[ServiceWrapper::Run] StartServiceCtrlDispatcher failed! (winerr [1063]"), std::string::npos)
      << shown;
}

}  // namespace
