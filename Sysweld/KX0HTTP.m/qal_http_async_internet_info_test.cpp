#include "Sysweld/KX0HTTP.m/qal_http_async_internet_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_handle_caches.h"
#include "platform/http_client_fake_test_support.h"

namespace {

using platform::HttpHandle;
using Behaviour = platform::testing::FakeHttpBackend::Behaviour;

// What the driver's status callback does with the record: the error code and
// the flags, then the event a driver thread waits on.
void OnNotice(const platform::HttpNotice& notice) {
  auto* info = static_cast<QALHttpAsyncInternetInfo*>(notice.context);
  if (info == nullptr) return;
  info->errorCode = notice.error == 0 ? 0 : ZYLSysResultFromWin32(notice.error);
  switch (notice.status) {
    case platform::http_notice::kConnectionClosed:
      info->connectionState->closed = true;
      break;
    case platform::http_notice::kHandleClosing:
      info->closingEvent->Set();
      break;
    case platform::http_notice::kRequestComplete:
      info->requestComplete = true;
      info->completionEvent->Set();
      break;
    default:
      break;
  }
}

class AsyncInternetInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UseHttpBackendForTest(&fake_);
    state_ = new QALHttpConnectionState;
    info_ = new QALHttpAsyncInternetInfo(5);
    info_->mode = kQALHttpInfoModeAsync;
    info_->SetConnectionState(state_);
    session_ = fake_.OpenSession({});
    fake_.SetStatusCallback(session_, OnNotice);
    info_->connectionHandle = fake_.Connect(session_, "h", 80, info_);
  }
  void TearDown() override {
    info_->Release();
    state_->Release();
    fake_.CloseHandle(session_);
    platform::UseHttpBackendForTest(nullptr);
  }
  // Opens the record's request handle and starts a send that pends.
  bool StartSend() {
    info_->requestHandle = fake_.OpenRequest(info_->connectionHandle, "GET", "/", 0, info_);
    if (info_->requestHandle == 0) return false;
    info_->completionEvent->Reset();
    EXPECT_FALSE(fake_.SendRequest(info_->requestHandle, std::nullopt));
    EXPECT_EQ(platform::HttpLastError(), platform::http_error::kPending);
    return true;
  }

  platform::testing::FakeHttpBackend fake_;
  QALHttpConnectionState* state_ = nullptr;
  QALHttpAsyncInternetInfo* info_ = nullptr;
  HttpHandle session_ = 0;
};

// The notices the driver waits for, behaviour by behaviour.
TEST_F(AsyncInternetInfoTest, TheFakesBehavioursGiveTheNoticesTheDriverWaitsFor) {
  struct Row {
    Behaviour behaviour;
    int wait;  // the completion event's answer within 300 ms
    ZYLSysResult error;
    bool closed;
  };
  const Row rows[] = {
      {Behaviour::kComplete, ZYLSysEventWaitSignalled, 0, false},
      {Behaviour::kNeverComplete, ZYLSysEventWaitTimedOut, 0, false},
      {Behaviour::kTimeOut, ZYLSysEventWaitSignalled, ZYLSysResultFromWin32(12002), false},
      {Behaviour::kConnectionClosed, ZYLSysEventWaitSignalled, ZYLSysResultFromWin32(12030), true},
  };
  for (const Row& row : rows) {
    state_->closed = false;
    info_->errorCode = 0;
    fake_.Script(row.behaviour);
    ASSERT_TRUE(StartSend());
    EXPECT_EQ(ZYLSysEvent::Wait(info_->completionEvent.get(), row.behaviour == Behaviour::kNeverComplete ? 300 : 30000),
              row.wait);
    EXPECT_EQ(info_->errorCode.load(), row.error);
    EXPECT_EQ(state_->closed, row.closed);
    EXPECT_EQ(CloseHandleAsync(nullptr, &info_->requestHandle, info_), 0);
    EXPECT_EQ(info_->requestHandle, 0u);
  }
}

TEST_F(AsyncInternetInfoTest, AnIncorrectHandleTypeFailsTheOpenAtOnce) {
  fake_.Script(Behaviour::kIncorrectHandle);
  EXPECT_EQ(fake_.OpenRequest(info_->connectionHandle, "GET", "/", 0, info_), 0u);
  EXPECT_EQ(platform::HttpLastError(), platform::http_error::kIncorrectHandleType);
  EXPECT_TRUE(StartSend());  // the next open succeeds
}

// A close while a send pends completes at once; the waiter's event never
// fires afterwards, and the closing notice does not reach a record whose
// callback was removed first.
TEST_F(AsyncInternetInfoTest, ACloseWhilePendingCompletesAtOnce) {
  fake_.Script(Behaviour::kNeverComplete);
  ASSERT_TRUE(StartSend());
  const HttpHandle request = info_->requestHandle;
  info_->closingEvent->Reset();
  EXPECT_EQ(CloseHandleAsync(nullptr, &info_->requestHandle, info_), 0);
  EXPECT_FALSE(fake_.IsOpen(request));
  EXPECT_EQ(info_->state.load(), kQALHttpStateClosing);
  EXPECT_EQ(ZYLSysEvent::Wait(info_->completionEvent.get(), 200), ZYLSysEventWaitTimedOut);
  EXPECT_EQ(ZYLSysEvent::Wait(info_->closingEvent.get(), 0), ZYLSysEventWaitTimedOut);
  // With its callback in place, the closing notice comes before the close returns.
  ASSERT_TRUE(StartSend());
  EXPECT_TRUE(fake_.CloseHandle(info_->requestHandle));
  EXPECT_EQ(ZYLSysEvent::Wait(info_->closingEvent.get(), 0), ZYLSysEventWaitSignalled);
  info_->requestHandle = 0;
}

// Sixteen threads use the shared tables at once: every insert of a new key is
// counted, every lookup finds its own entry, and the tables end empty.
TEST(QALHttpHandleCachesConcurrency, SixteenThreadsShareTheTables) {
  platform::testing::FakeHttpBackend fake;
  platform::UseHttpBackendForTest(&fake);
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  std::atomic<int> inserted{0};
  std::atomic<int> found{0};
  const HttpHandle session = fake.OpenSession({});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string host = "host-" + std::to_string(t) + "-" + std::to_string(i);
        const HttpHandle connection = fake.Connect(session, host, 443, nullptr);
        inserted += ZYLSysSetConnection(host.c_str(), 443, session, connection, 1) == 0;
        inserted += ZYLSysSetHdlSessionConnection(connection, nullptr, 1) == 0;
        found += ZYLSysGetConnection(host.c_str(), 443, session, 1) == connection;
        found += IsHdlInSessionConnection(connection, nullptr, 1);
        // One shared key: exactly one thread's insert wins.
        inserted += ZYLSysSetSession("Shared/1", connection, 1, true) == 0;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(inserted.load(), 2 * kThreads * kEach + 1);
  EXPECT_EQ(found.load(), 2 * kThreads * kEach);
  ZYLSysCleanAllSession();
  ZYLSysCleanAllconnection();
  ZYLSysCleanAllHdlSessionConnection();
  EXPECT_EQ(fake.OpenCount(), 1u);  // the session only
  EXPECT_EQ(ZYLSysGetConnection("host-0-0", 443, session, 1), 0u);
  fake.CloseHandle(session);
  platform::UseHttpBackendForTest(nullptr);
}

}  // namespace
