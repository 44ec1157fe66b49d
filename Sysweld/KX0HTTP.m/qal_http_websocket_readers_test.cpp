// The WebSocket message readers of the driver base (DownloadWebSocketFragment,
// DownloadWebSocket) behind a real download worker of the process's pool. The
// driver's WebSocket handle is a peer that plays a script of frames and
// receives as a WebSocket handle does: at most the buffer's size per call,
// typed as a fragment while its message goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/KX0HTTP.m/qal_http_sock.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"

namespace {

using http_testing::Eventually;

constexpr int kBinary = 0, kBinaryFragment = 1, kText = 2, kTextFragment = 3, kClose = 4;
constexpr ZYLSysResult kNoData = -8;
constexpr ZYLSysResult kTooLong = -4;
constexpr ZYLSysResult kAborted = static_cast<ZYLSysResult>(0x80004004u);
constexpr ZYLSysResult kConnectionAborted = static_cast<ZYLSysResult>(0x80072EFEu);

// One frame of the peer's script.
struct Frame {
  std::string payload;
  bool text = false;
  bool final = true;
  bool close = false;
};

// What the peer does once its script is played.
enum class After {
  kEnd,      // the handle reports its end (the close handshake is over)
  kStall,    // nothing more comes: each receive gives no data
  kFail,     // the connection breaks: each receive fails
  kEndless,  // binary fragments of 1000 bytes without end (a 2^63-byte frame)
  kTrickle,  // `trickle` text fragments of 100 bytes, 20 ms apart, then a final one
};

class PeerDriver : public http_testing::BodyDriver {
 public:
  static PeerDriver* Create(std::vector<Frame> frames, After after = After::kEnd) {
    auto* driver = new PeerDriver;
    driver->frames_ = std::move(frames);
    driver->after_ = after;
    return driver;
  }

  // Takes a download worker and lets it read, as a request's start does.
  void Open() {
    endOfDownload_ = false;
    ASSERT_EQ(0, GetThreads());
    ASSERT_NE(nullptr, DownloadThread());
    ASSERT_EQ(0, StartThreads(true, 0));
  }
  int QueuedItems() const { return inputQueue_ != nullptr ? inputQueue_->GetCount() : -1; }

  ZYLSysResult GetThreads() override { return QALHttpDriverBase::GetThreads(); }
  ZYLSysResult StartThreads(bool go, ZYLSysResult code) override { return QALHttpDriverBase::StartThreads(go, code); }
  ZYLSysResult StartDLThread(bool go, ZYLSysResult code) override { return QALHttpDriverBase::StartDLThread(go, code); }
  ZYLSysResult StartCBThread(bool go, ZYLSysResult code) override { return QALHttpDriverBase::StartCBThread(go, code); }
  ZYLSysResult StopThreads() override { return QALHttpDriverBase::StopThreads(); }

  void* WebSocketHandle() override { return &handle_; }
  bool WebSocketHandleOpen() override { return true; }
  bool WebSocketHandleEnded() override { return after_ == After::kEnd && frame_ >= frames_.size(); }
  ZYLSysResult WebSocketReceive(void* buffer, std::size_t size, std::size_t* received, int* type) override {
    ++receives;
    *received = 0;
    if (frame_ < frames_.size()) {
      const Frame& frame = frames_[frame_];
      const std::size_t n = std::min(size, frame.payload.size() - at_);
      std::memcpy(buffer, frame.payload.data() + at_, n);
      at_ += n;
      *received = n;
      const bool more = at_ < frame.payload.size() || !frame.final;
      *type = frame.close ? kClose : frame.text ? (more ? kTextFragment : kText) : (more ? kBinaryFragment : kBinary);
      if (at_ == frame.payload.size()) {
        ++frame_;
        at_ = 0;
      }
      return 0;
    }
    switch (after_) {
      case After::kEnd:
        return kAborted;
      case After::kStall:
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
      case After::kFail:
        return kConnectionAborted;
      case After::kEndless: {
        const std::size_t n = std::min<std::size_t>(size, 1000);
        std::memset(buffer, 'x', n);
        *received = n;
        *type = kBinaryFragment;
        return 0;
      }
      case After::kTrickle: {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t n = std::min<std::size_t>(size, 100);
        std::memset(buffer, 't', n);
        *received = n;
        *type = ++trickled < trickle ? kTextFragment : kText;
        return 0;
      }
    }
    return E_FAIL;
  }
  ZYLSysResult WebSocketClose(int status, const char*, int) override {
    closeStatus = status;
    return 0;
  }

  std::atomic<int> receives{0};
  std::atomic<int> closeStatus{0};
  int trickle = 200;
  std::atomic<int> trickled{0};

 private:
  PeerDriver() : BodyDriver('Z') {}

  std::vector<Frame> frames_;
  After after_ = After::kEnd;
  std::size_t frame_ = 0;
  std::size_t at_ = 0;
  char handle_ = 0;
};
using PeerHolder = QALSysRefHolder<PeerDriver>;

std::string Bytes(std::size_t length, char first = 'a') {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(first + i % 23);
  return bytes;
}

std::string Payload(const QALHttpWSMessage* message) {
  return std::string(static_cast<const char*>(message->buffer), message->length);
}

TEST(QALHttpWebSocketReaders, MessagesComeWholeAndInOrder) {
  // The lengths at the edges of the frame header's three forms (7 bits, 16
  // bits, 64 bits), a text message in three frames, a close frame.
  const std::string text = Bytes(3000, 'A');
  PeerHolder driver(PeerDriver::Create({
      {"hel", true, false},
      {"lo", true, true},
      {Bytes(125), false},
      {Bytes(126), false},
      {Bytes(65535), false},
      {Bytes(65536), false},
      {text.substr(0, 1000), true, false},
      {text.substr(1000, 1), true, false},
      {text.substr(1001), true, true},
      // An empty message; a text message whose pieces come between receives
      // that give no data, the last piece empty.
      {"", false},
      {"ab", true, false},
      {"", true, false},
      {"cd", true, false},
      {"", true, true},
      {"\x03\xe8" "bye", false, true, true},
  }));
  driver->Open();
  struct Expected {
    std::string payload;
    int type;
  };
  const Expected expected[] = {{"hello", kText},          {Bytes(125), kBinary},   {Bytes(126), kBinary},
                               {Bytes(65535), kBinary},   {Bytes(65536), kBinary}, {text, kText},
                               {"", kBinary},             {"abcd", kText},         {"\x03\xe8" "bye", kClose}};
  QALHttpWSMessage* message = nullptr;
  for (const Expected& want : expected) {
    SCOPED_TRACE(want.payload.size());
    ASSERT_EQ(0, driver->DownloadWebSocket(&message, 60000));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(want.type, message->type);
    EXPECT_EQ(want.payload.size(), message->length);
    EXPECT_TRUE(Payload(message) == want.payload);
  }
  // The peer has ended: nothing more within the limit, and the message
  // given stays the caller's.
  QALHttpWSMessage* last = message;
  EXPECT_EQ(kNoData, driver->DownloadWebSocket(&message, 100));
  EXPECT_EQ(last, message);
  QALHttpFreeWSMessage(message);
  http_testing::ExpectWorkersBack();
}

TEST(QALHttpWebSocketReaders, FragmentsAreTheWorkersPiecesInOrder) {
  // A final binary frame of 2500 bytes reaches the queue in pieces of the
  // worker's 1024-byte buffer; only the last is typed final.
  const std::string payload = Bytes(2500);
  PeerHolder driver(PeerDriver::Create({{payload, false}, {"end", true}}));
  driver->Open();
  QALHttpWSMessage* piece = nullptr;
  std::string joined;
  std::vector<int> types;
  std::vector<std::uint64_t> lengths;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(0, driver->DownloadWebSocketFragment(&piece, 60000));
    joined += Payload(piece);
    types.push_back(piece->type);
    lengths.push_back(piece->length);
  }
  QALHttpFreeWSMessage(piece);
  EXPECT_EQ((std::vector<int>{kBinaryFragment, kBinaryFragment, kBinary, kText}), types);
  EXPECT_EQ((std::vector<std::uint64_t>{1024, 1024, 452, 3}), lengths);
  EXPECT_TRUE(joined == payload + "end");
  http_testing::ExpectWorkersBack();
}

TEST(QALHttpWebSocketReaders, APeerThatStallsOrBreaksGivesNoDataWithinTheLimit) {
  struct Case {
    const char* name;
    After after;
  };
  const Case cases[] = {
      {"stalls after half a message", After::kStall},
      {"breaks in the middle of a message", After::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerHolder driver(PeerDriver::Create({{"whole", true}, {"half of", true, false}}, c.after));
    driver->Open();
    QALHttpWSMessage* message = nullptr;
    ASSERT_EQ(0, driver->DownloadWebSocket(&message, 60000));
    EXPECT_EQ("whole", Payload(message));
    // The half message is dropped (the sanitizer sees its pieces freed);
    // the caller's message is left as it was.
    QALHttpWSMessage* whole = message;
    EXPECT_EQ(kNoData, driver->DownloadWebSocket(&message, 300));
    EXPECT_EQ(whole, message);
    QALHttpFreeWSMessage(message);
    EXPECT_EQ(0, driver->StopThreads());
  }
  http_testing::ExpectWorkersBack();
}

TEST(QALHttpWebSocketReaders, TheLimitHoldsForTheWholeMessage) {
  // A peer that sends 100 bytes of a message every 20 ms fills a piece
  // (1024 bytes) well within the limit, again and again: the limit is the
  // message's, not each piece's.
  PeerHolder driver(PeerDriver::Create({}, After::kTrickle));
  driver->trickle = 200;  // four seconds of message at best
  driver->Open();
  QALHttpWSMessage* message = nullptr;
  EXPECT_EQ(kNoData, driver->DownloadWebSocket(&message, 500));
  EXPECT_EQ(nullptr, message);
  EXPECT_LT(driver->trickled.load(), driver->trickle);
  EXPECT_EQ(0, driver->StopThreads());
  http_testing::ExpectWorkersBack();
}

TEST(QALHttpWebSocketReaders, AStoppedDownloadEndsAWaitingReader) {
  PeerHolder driver(PeerDriver::Create({{"first", true}}, After::kStall));
  driver->Open();
  QALHttpWSMessage* message = nullptr;
  ASSERT_EQ(0, driver->DownloadWebSocket(&message, 60000));
  std::atomic<ZYLSysResult> result{1};
  std::thread reader([&] { result = driver->DownloadWebSocket(&message, 60000); });
  ASSERT_TRUE(Eventually([&] { return driver->receives.load() > 5; }));
  EXPECT_EQ(0, driver->StopThreads());
  // The worker's stop reaches the reader as the end of the messages, not as
  // a message of its own.
  ASSERT_TRUE(Eventually([&] { return result.load() != 1; }));
  reader.join();
  EXPECT_EQ(kAborted, result.load());
  EXPECT_EQ("first", Payload(message));
  QALHttpFreeWSMessage(message);
  http_testing::ExpectWorkersBack();
}

TEST(QALHttpWebSocketReaders, MessagesNobodyReadGoWithTheDriver) {
  {
    PeerHolder driver(PeerDriver::Create({{"one", true}, {Bytes(3000), false}, {"three", true}}));
    driver->Open();
    ASSERT_TRUE(Eventually([&] { return driver->QueuedItems() == 5; }));
  }
  // And with the worker stopped before its end.
  {
    PeerHolder driver(PeerDriver::Create({{"one", true}, {"two", true}}, After::kStall));
    driver->Open();
    ASSERT_TRUE(Eventually([&] { return driver->QueuedItems() == 2; }));
    EXPECT_EQ(0, driver->StopThreads());
    ASSERT_TRUE(Eventually([&] { return driver->QueuedItems() == 3; }));
  }
  http_testing::ExpectWorkersBack();
}

TEST(QALHttpWebSocketReaders, AnEndlessMessageWaitsForItsReader) {
  // A frame that announces 2^63 bytes: the worker reads ahead only as far as
  // the queue's share, then waits for the reader.
  PeerHolder driver(PeerDriver::Create({}, After::kEndless));
  driver->Open();
  ASSERT_TRUE(Eventually([&] { return driver->QueuedItems() >= kQALHttpQueuedBlocks; }));
  const int receives = driver->receives.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(driver->QueuedItems(), kQALHttpQueuedBlocks) << driver->receives.load() - receives;
  EXPECT_EQ(0, driver->StopThreads());
  http_testing::ExpectWorkersBack();
}

TEST(QALHttpWebSocketReadersCapped, EndlessMessage) {
  if (QALHttpBodyCap() != 100000) GTEST_SKIP() << "run by AMessageIsCapped";
  PeerHolder driver(PeerDriver::Create({{"short", true}}, After::kEndless));
  driver->Open();
  QALHttpWSMessage* message = nullptr;
  ASSERT_EQ(0, driver->DownloadWebSocket(&message, 60000));
  EXPECT_EQ("short", Payload(message));
  // Beyond the cap: the message is refused and the WebSocket closed as too
  // big (1009).
  EXPECT_EQ(kTooLong, driver->DownloadWebSocket(&message, 60000));
  EXPECT_EQ("short", Payload(message));
  EXPECT_EQ(1009, driver->closeStatus.load());
  QALHttpFreeWSMessage(message);
  EXPECT_EQ(0, driver->StopThreads());
  http_testing::ExpectWorkersBack();
}

TEST(QALHttpWebSocketReaders, AMessageIsCapped) {
  std::string output;
  EXPECT_EQ(http_testing::RunSelf("env QALHttpMaxBodySize=100000", "QALHttpWebSocketReadersCapped.*", &output), 0)
      << output;
  EXPECT_NE(std::string::npos, output.find("[       OK ] QALHttpWebSocketReadersCapped.EndlessMessage")) << output;
}

}  // namespace
