/*
 * Runs the service code inside the test process, with a NotifyListener in the role of the service
 * manager's socket and real signals sent by kill. Tests that need a dispatcher point NOTIFY_SOCKET
 * at the listener first, because both the start check and sd_notify read it. They compare the
 * messages received, the controls delivered and the signal dispositions left behind.
 */
#include "platform/service.h"

#include "platform/service_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using platform::testing::NotifyListener;

TEST(ServiceNotifyText, StatesBecomeNotifyMessages) {
  // The numbers after the state are the two exit codes, the check point and the wait hint; the
  // last two never show in the text.
  struct Case {
    platform::ServiceStatus status;
    const char* text;
  } cases[] = {
      {{platform::kServiceStartPending, 0, 0, 1, 1}, "STATUS=Starting"},
      {{platform::kServiceRunning, 0, 0, 0, 2}, "READY=1\nSTATUS=Running"},
      {{platform::kServiceStopPending, 0, 0, 2, 4}, "STOPPING=1\nSTATUS=Stopping"},
      {{platform::kServiceStopped, 0, 0, 0, 5}, "STATUS=Stopped"},
      {{platform::kServiceStopped, 1066, 10, 0, 7}, "STATUS=Stopped (exit code 1066, service exit code 10)"},
      {{platform::kServiceRunning, 0, 0, 0, 2, "serves no URL (http://127.0.0.1:8080/ ERROR_ALREADY_EXISTS)"},
       "READY=1\nSTATUS=Running: serves no URL (http://127.0.0.1:8080/ ERROR_ALREADY_EXISTS)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ServiceNotifyText(c.status), c.text);
  }
}

TEST(ServiceDispatcher, FailsOutsideTheServiceManager) {
  ::unsetenv("NOTIFY_SOCKET");
  bool ran = false;
  platform::Error error = platform::RunServiceDispatcher([&] { ran = true; });
  EXPECT_EQ(error.code, platform::kFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(platform::SetServiceStatus({platform::kServiceRunning}));
  EXPECT_FALSE(platform::RegisterServiceControlHandler([](int) {}));
}

TEST(ServiceDispatcher, ReportsStatesAndDeliversSigtermAsStop) {
  NotifyListener listener;
  ASSERT_TRUE(listener.Bound());
  ::setenv("NOTIFY_SOCKET", listener.Path().c_str(), 1);

  std::promise<void> running;
  // Needs no lock: the handler fills it on the dispatcher's thread, and the test reads it only
  // after result.get() has waited for that thread's work.
  std::vector<int> controls;
  // The dispatcher blocks its caller until the service stops, so it gets a thread of its own while
  // the test plays the service manager.
  auto result = std::async(std::launch::async, [&] {
    return platform::RunServiceDispatcher([&] {
      platform::RegisterServiceControlHandler([&](int control) {
        controls.push_back(control);
        platform::SetServiceStatus({platform::kServiceStopPending, 0, 0, 1, 4});
        platform::SetServiceStatus({platform::kServiceStopped, 0, 0, 0, 5});
      });
      platform::SetServiceStatus({platform::kServiceStartPending, 0, 0, 0, 1});
      platform::SetServiceStatus({platform::kServiceRunning, 0, 0, 0, 2});
      running.set_value();
    });
  });
  EXPECT_EQ(listener.Receive(), "STATUS=Starting");
  EXPECT_EQ(listener.Receive(), "READY=1\nSTATUS=Running");
  running.get_future().wait();
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(listener.Receive(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(listener.Receive(), "STATUS=Stopped");
  platform::Error error = result.get();
  EXPECT_EQ(error.code, platform::kSuccess);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0], platform::kServiceControlStop);
  ::unsetenv("NOTIFY_SOCKET");

  // The dispatcher gave the signal back.
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(ServiceDispatcher, ReturnsWhenTheServiceStopsByItself) {
  NotifyListener listener;
  ASSERT_TRUE(listener.Bound());
  ::setenv("NOTIFY_SOCKET", listener.Path().c_str(), 1);
  platform::Error error = platform::RunServiceDispatcher([] {
    // This handler does nothing, but its registration keeps the dispatcher running after the main
    // function returns. Without it the dispatcher could return before the worker's report.
    platform::RegisterServiceControlHandler([](int) {});
    std::thread worker([] { platform::SetServiceStatus({platform::kServiceStopped, 1066, 10, 0, 7}); });
    worker.detach();
  });
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(error.code, platform::kSuccess);
  // The message can be read this late because it was sent before the dispatcher learned of the
  // stop, and it waits in the listener's socket.
  EXPECT_EQ(listener.Receive(), "STATUS=Stopped (exit code 1066, service exit code 10)");
}

TEST(ConsoleStopWatcher, CtrlCAndSigtermCallTheStop) {
  std::mutex mutex;
  std::condition_variable changed;
  int stops = 0;
  {
    // The inner block ends the watcher before the checks below: its destructor joins the thread,
    // so `stops` can then be read without the lock, and gives SIGINT back.
    platform::ConsoleStopWatcher watcher([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++stops;
      changed.notify_all();
    });
    for (int signalNumber : {SIGINT, SIGTERM}) {
      int before = stops;
      ::kill(::getpid(), signalNumber);
      std::unique_lock<std::mutex> lock(mutex);
      // Each signal must add exactly one call before the next is sent, so SIGINT brings the count
      // to 1 and SIGTERM to 2.
      changed.wait(lock, [&] { return stops == before + 1; });
    }
  }
  EXPECT_EQ(stops, 2);
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
