/*
 * Drives the process-wide session, connection and registry tables, FuncCloseHandle and the
 * request-handle cache through their public functions, and compares the key hash with a separate
 * Python calculation. The fixture tests open handles on a fake backend, store them, then check
 * result codes, lookups and which handles the fake still reports open. Because the tables outlive
 * a single test, the fixture empties them before and after each one. The hash test and the
 * threaded test need no backend: the first only hashes text, the second stores made-up handle
 * values that are never opened.
 */
#include "Sysweld/KX0HTTP.m/qal_http_handle_caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_async_internet_info.h"
#include "Sysweld/KX0HTTP.m/qal_http_hdl_request.h"
#include "platform/http_client_fake_test_support.h"

namespace {

using platform::HttpHandle;

// Every test runs on the fake layer with empty tables.
class HandleCachesTest : public ::testing::Test {
 protected:
  // The fake goes in before the tables are emptied, so that closing a leftover handle reaches the
  // fake.
  void SetUp() override {
    platform::UseHttpBackendForTest(&fake_);
    Clean();
  }
  // The reverse order of SetUp: handles still in the tables are closed while the fake is
  // installed, and the backend pointer is reset before fake_ is destroyed with the fixture.
  void TearDown() override {
    Clean();
    platform::UseHttpBackendForTest(nullptr);
  }
  static void Clean() {
    ZYLSysCleanAllSession();
    ZYLSysCleanAllconnection();
    ZYLSysCleanAllHdlSessionConnection();
  }
  HttpHandle NewSession() { return fake_.OpenSession({}); }

  platform::testing::FakeHttpBackend fake_;
};

// The hash, against the same rule written in Python (bytes as signed values,
// 32-bit wrap, a step of length / 64 from 128 bytes on).
TEST(QALHttpHashKey, EqualsTheRuleComputedByPython) {
  // The lengths sit around the sampling limit. 127 'x' plus 'y' is 128 bytes, so the step is 2 and
  // the 'y' at index 127 is never read. The last text has 324 bytes, a step of 5, so only indexes
  // 300, 305, 310, 315 and 320 fall in its tail. The accented text has bytes above 127, which
  // count as negative: 0xC3 adds -61.
  const std::string texts[] = {"", "a", "Mozilla/4.0 (compatible)", "\xC3\xA9t\xC3\xA9 caf\xC3\xA9",
                               std::string(127, 'x') + "y", std::string(128, 'q'),
                               std::string(300, 'Z') + "tail-only-partly-sampled"};
  // The sum wraps at 32 bits on each step, but the top bit is cleared only at the end, so the
  // printed value is never negative. Dropping the piece after the last newline keeps the blank
  // line that stands for the empty text.
  const char* program =
      "import sys\n"
      "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
      "  b=bytes.fromhex(line.decode()); n=len(b); step=1 if n<128 else n//64; h=0\n"
      "  for i in range(0,n,step): h=(h*37+(b[i]-256 if b[i]>127 else b[i]))&0xffffffff\n"
      "  print(h&0x7fffffff)\n";
  http_testing::ScratchFolder folder;
  std::string input;
  for (const std::string& text : texts) {
    static const char digits[] = "0123456789abcdef";
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the
    // digits. Hex also keeps the text bytes apart from the newline that ends each entry.
    for (unsigned char c : text) {
      input += digits[c >> 4];
      input += digits[c & 15];
    }
    input += "\n";
  }
  const std::string script = folder.Write("hash.py", program);
  const std::string data = folder.Write("texts", input);
  const std::string output = http_testing::Run("python3 '" + script + "' < '" + data + "'");
  std::string expected;
  for (const std::string& text : texts) expected += std::to_string(QALHttpHashKey(text.c_str())) + "\n";
  EXPECT_EQ(output, expected);
  EXPECT_EQ(QALHttpHashKey(""), 0);
}

TEST_F(HandleCachesTest, SessionTable) {
  const HttpHandle first = NewSession();
  const HttpHandle second = NewSession();
  struct Row {
    const char* step;
    // A plain function pointer, so the lambdas capture nothing and receive the two handles as
    // arguments.
    ZYLSysResult (*action)(HttpHandle first, HttpHandle second);
    ZYLSysResult result;
  };
  const Row rows[] = {
      {"first insert", [](HttpHandle a, HttpHandle) { return ZYLSysSetSession("Agent/1", a, 1, true); }, 0},
      {"same key, other case", [](HttpHandle, HttpHandle b) { return ZYLSysSetSession("AGENT/1", b, 1, true); },
       E_FAIL},
      {"null text", [](HttpHandle a, HttpHandle) { return ZYLSysSetSession(nullptr, a, 1, true); }, E_INVALIDARG},
      {"null handle", [](HttpHandle, HttpHandle) { return ZYLSysSetSession("Agent/2", 0, 1, true); }, E_INVALIDARG},
      {"other table", [](HttpHandle, HttpHandle b) { return ZYLSysSetSession("Agent/1", b, 1, false); }, 0},
  };
  // The rows run in order and build on each other: the second fails only because the first has
  // already stored its key.
  for (const Row& row : rows) EXPECT_EQ(row.action(first, second), row.result) << row.step;
  // The first handle stays; keys compare without case; each table is its own.
  EXPECT_EQ(ZYLSysGetSession("agent/1", 1, true), first);
  EXPECT_EQ(ZYLSysGetSession("Agent/1", 1, false), second);
  EXPECT_EQ(ZYLSysGetSession("Agent/2", 1, true), 0u);
  EXPECT_EQ(ZYLSysGetSession(nullptr, 1, true), 0u);

  // Clean-all closes both and empties the tables: the next driver opens a new
  // session.
  EXPECT_EQ(ZYLSysCleanAllSession(), 0);
  EXPECT_FALSE(fake_.IsOpen(first));
  EXPECT_FALSE(fake_.IsOpen(second));
  EXPECT_EQ(ZYLSysGetSession("Agent/1", 1, true), 0u);
  const HttpHandle fresh = NewSession();
  // Success here also shows that the old entry is gone, since a key still present would give
  // E_FAIL.
  EXPECT_EQ(ZYLSysSetSession("Agent/1", fresh, 1, true), 0);
  EXPECT_EQ(ZYLSysGetSession("AGENT/1", 1, true), fresh);
}

TEST_F(HandleCachesTest, ConnectionTable) {
  const HttpHandle session = NewSession();
  const HttpHandle other = NewSession();
  // The host given to the fake plays no part in the table's key; that is built from the arguments
  // of ZYLSysSetConnection alone, so two connections to the same place can be stored under
  // different keys.
  const HttpHandle a = fake_.Connect(session, "h", 80, nullptr);
  const HttpHandle b = fake_.Connect(session, "h", 80, nullptr);
  const HttpHandle c = fake_.Connect(other, "h", 80, nullptr);
  struct Row {
    const char* host;
    std::uint32_t port;
    HttpHandle session;
    HttpHandle connection;
    ZYLSysResult result;
  };
  // Order matters here too. Connection b is refused under port 443 and then accepted under 8443,
  // so a refused insert leaves the handle usable for another key. 65536 is one above the largest
  // 16-bit port.
  const Row rows[] = {
      {"Example.TEST", 443, session, a, 0},
      {"example.test", 443, session, b, E_FAIL},  // equal key: the first stays
      {"example.test", 443, other, c, 0},         // another session is another key
      {"example.test", 8443, session, b, 0},      // another port too
      {nullptr, 443, session, a, E_INVALIDARG},
      {"example.test", 65536, session, a, E_INVALIDARG},
      {"example.test", 443, 0, a, E_INVALIDARG},
      {"example.test", 443, session, 0, E_INVALIDARG},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ZYLSysSetConnection(row.host, row.port, row.session, row.connection, 7), row.result)
        << (row.host ? row.host : "null") << ":" << row.port;
  }
  EXPECT_EQ(ZYLSysGetConnection("EXAMPLE.test", 443, session, 7), a);
  EXPECT_EQ(ZYLSysGetConnection("example.test", 443, other, 7), c);
  EXPECT_EQ(ZYLSysGetConnection("example.test", 8443, session, 7), b);
  EXPECT_EQ(ZYLSysGetConnection(nullptr, 443, session, 7), 0u);

  EXPECT_EQ(ZYLSysDelConnection("example.TEST", 443, session, a, 7), 0);
  EXPECT_EQ(ZYLSysGetConnection("example.test", 443, session, 7), 0u);
  EXPECT_TRUE(fake_.IsOpen(a));  // removal does not close
  EXPECT_EQ(ZYLSysDelConnection("example.test", 70000, session, a, 7), E_INVALIDARG);

  // Only b and c are still stored at this point, as a was removed above.
  EXPECT_EQ(ZYLSysCleanAllconnection(), 0);
  EXPECT_FALSE(fake_.IsOpen(b));
  EXPECT_FALSE(fake_.IsOpen(c));
  EXPECT_EQ(ZYLSysGetConnection("example.test", 8443, session, 7), 0u);
}

// Entries here are found by the handle value alone, without a text key. A second insert of the
// same value fails until it has been deleted.
TEST_F(HandleCachesTest, Registry) {
  const HttpHandle session = NewSession();
  EXPECT_EQ(ZYLSysSetHdlSessionConnection(session, nullptr, 1), 0);
  EXPECT_EQ(ZYLSysSetHdlSessionConnection(session, nullptr, 1), E_FAIL);
  EXPECT_EQ(ZYLSysSetHdlSessionConnection(0, nullptr, 1), E_INVALIDARG);
  EXPECT_TRUE(IsHdlInSessionConnection(session, nullptr, 1));
  EXPECT_FALSE(IsHdlInSessionConnection(0, nullptr, 1));
  EXPECT_EQ(ZYLSysDelHdlSessionConnection(session, nullptr, 1), 0);
  EXPECT_FALSE(IsHdlInSessionConnection(session, nullptr, 1));
}

// A request handle whose value the layer gave again to a session is not
// closed, neither by the record's end nor by anyone else; an ordinary
// request handle is.
TEST_F(HandleCachesTest, ARequestValueThatBecameASessionIsNotClosed) {
  const HttpHandle session = NewSession();
  const HttpHandle connection = fake_.Connect(session, "h", 80, nullptr);
  const HttpHandle reused = fake_.OpenRequest(connection, "GET", "/", 0, nullptr);
  // The value must be free before the fake can hand it out again as a session.
  ASSERT_TRUE(fake_.CloseHandle(reused));
  platform::ForceNextHttpHandleForTest(reused);
  const HttpHandle newSession = NewSession();
  ASSERT_EQ(newSession, reused);
  ASSERT_EQ(ZYLSysSetSession("Agent/reuse", newSession, 1, true), 0);
  ASSERT_EQ(ZYLSysSetHdlSessionConnection(newSession, nullptr, 1), 0);

  // The record is filled in by hand as if it still owned the old request. Release gives up the
  // test's reference, so info is neither deleted nor used afterwards.
  auto* info = new QALHttpAsyncInternetInfo(9);
  info->mode = kQALHttpInfoModeAsync;
  info->requestHandle = reused;
  info->Release();
  EXPECT_TRUE(fake_.IsOpen(newSession));

  // The counterpart: this value belongs to a request and is in the request-handle cache, so the
  // record's end must both close it and take it out of the cache.
  const HttpHandle request = fake_.OpenRequest(connection, "GET", "/", 0, nullptr);
  ASSERT_EQ(ZYLSysSetHdlRequest(reinterpret_cast<void*>(request), nullptr, 9), 0);
  info = new QALHttpAsyncInternetInfo(9);
  info->mode = kQALHttpInfoModeAsync;
  info->requestHandle = request;
  info->Release();
  EXPECT_FALSE(fake_.IsOpen(request));
  EXPECT_FALSE(ZYLSysHasHdlRequest(reinterpret_cast<void*>(request)));
}

TEST_F(HandleCachesTest, FuncCloseHandleByMode) {
  const HttpHandle session = NewSession();
  struct Row {
    int mode;
    bool withRecord;
    bool nullHandle;
    ZYLSysResult result;
    bool closed;
  };
  // Only an async record lets the close go through. A null handle then counts as success with
  // nothing to close; the other modes, or no record at all, give E_FAIL and leave the handle open.
  const Row rows[] = {
      {kQALHttpInfoModeAsync, true, false, 0, true},
      {kQALHttpInfoModeAsync, true, true, 0, false},
      {kQALHttpInfoModeSync, true, false, E_FAIL, false},
      {kQALHttpInfoModeNone, true, false, E_FAIL, false},
      {kQALHttpInfoModeAsync, false, false, E_FAIL, false},
  };
  // Each row gets its own connection, because a row may close the one it used.
  for (const Row& row : rows) {
    const HttpHandle connection = fake_.Connect(session, "h", 80, nullptr);
    HttpHandle handle = row.nullHandle ? 0 : connection;
    auto* info = new QALHttpAsyncInternetInfo(3);
    info->mode = row.mode;
    EXPECT_EQ(FuncCloseHandle(nullptr, &handle, row.withRecord ? info : nullptr), row.result) << row.mode;
    EXPECT_EQ(fake_.IsOpen(connection), !row.closed) << row.mode;
    // A successful close also zeroes the caller's variable, while a failed one leaves the value in
    // place.
    EXPECT_EQ(handle, row.closed || row.nullHandle ? 0u : connection) << row.mode;
    info->Release();
    // Cleans up after the rows that closed nothing; the result is ignored because the first row's
    // connection is already closed.
    fake_.CloseHandle(connection);
  }
}

}  // namespace

// The request-handle cache from many threads at once: its table grows while
// other threads look up and remove handles (run under ThreadSanitizer too).
TEST(QALHttpHandleCaches, RequestHandlesFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr std::uintptr_t kPerThread = 500;
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &found] {
      for (std::uintptr_t i = 1; i <= kPerThread; ++i) {
        // The thread number fills the upper half and i << 4 the lower, so no two threads share a
        // value and none is null. Thread 0 with i = 1 gives 0x100000010. This needs a 64-bit
        // uintptr_t.
        void* handle = reinterpret_cast<void*>((static_cast<std::uintptr_t>(t + 1) << 32) | (i << 4));
        if (ZYLSysSetHdlRequest(handle, nullptr, 1) == 0 && ZYLSysHasHdlRequest(handle)) ++found;
      }
      // A thread starts removing once its own inserts are done, while others may still be
      // inserting, so removals can meet a growing table.
      for (std::uintptr_t i = 1; i <= kPerThread; ++i) {
        void* handle = reinterpret_cast<void*>((static_cast<std::uintptr_t>(t + 1) << 32) | (i << 4));
        ZYLSysDelHdlRequest(handle, nullptr, 1);
      }
    });
  }
  // The threads hold a reference to found, so they must end before it is read or goes out of
  // scope. The full count is 8 * 500 = 4000.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(found.load(), kThreads * static_cast<int>(kPerThread));
  // This is the first value of thread 0, (1 << 32) | (1 << 4), which that thread has removed
  // again.
  EXPECT_FALSE(ZYLSysHasHdlRequest(reinterpret_cast<void*>((std::uintptr_t{1} << 32) | 16)));
}
