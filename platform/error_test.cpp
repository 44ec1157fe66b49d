/*
 * Checks three things: which error number each errno value becomes, where an error's text comes
 * from, and that the last error stored by one thread is not seen by another.
 */
#include "platform/error.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(PlatformError, MapsErrnoToComparedNumbers) {
  struct Case {
    int errnoValue;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0, platform::kSuccess},           {ENOENT, platform::kFileNotFound},
      {ENOTDIR, platform::kPathNotFound}, {EACCES, platform::kAccessDenied},
      {EEXIST, platform::kAlreadyExists}, {EPIPE, platform::kBrokenPipe},
      {EMSGSIZE, platform::kMoreData},   {E2BIG, platform::kGenFailure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ErrorFromErrno(c.errnoValue), c.expected) << c.errnoValue;
  }
}

TEST(PlatformError, TextComesFromErrno) {
  EXPECT_EQ(platform::ErrorText({platform::kFileNotFound, ENOENT}), "No such file or directory");
  // With errno 0 there is no system message to take, so the text has to follow from the code
  // alone.
  EXPECT_EQ(platform::ErrorText({platform::kNoMoreItems, 0}), "No more data is available");
}

TEST(PlatformError, LastErrorIsPerThread) {
  platform::SetLastError({platform::kAccessDenied, EACCES});
  std::uint32_t seen = 1;
  // The new thread has stored no error, so it must read kSuccess although this thread has just
  // stored kAccessDenied. join() finishes the write to seen before it is compared.
  std::thread([&] { seen = platform::GetLastError().code; }).join();
  EXPECT_EQ(seen, platform::kSuccess);
  EXPECT_EQ(platform::GetLastError().code, platform::kAccessDenied);
}

}  // namespace
