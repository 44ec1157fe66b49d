/*
 * Checks the environment wrappers, first from one thread and then with two writers and two readers
 * on the same variable. Both tests remove the variable they set, since the environment is shared
 * by the whole process.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Environment, SetReadAndRemove) {
  std::string value;
  platform::SetEnvironmentVariable("PLATFORM_ENV_TEST", "one");
  EXPECT_TRUE(platform::GetEnvironmentVariable("PLATFORM_ENV_TEST", value));
  EXPECT_EQ(value, "one");
  platform::SetEnvironmentVariable("PLATFORM_ENV_TEST", "");
  EXPECT_FALSE(platform::GetEnvironmentVariable("PLATFORM_ENV_TEST", value));
  EXPECT_EQ(value, "");
  platform::SetEnvironmentVariable("", "x");
  // The name is refused as a whole; it must not end up setting A.
  platform::SetEnvironmentVariable("A=B", "x");
  EXPECT_FALSE(platform::GetEnvironmentVariable("A", value));
  EXPECT_FALSE(platform::GetEnvironmentVariable("", value));
}

// Readers never see a torn or freed value while writers replace it (the
// sanitizers would report a use after free).
TEST(Environment, ConcurrentWritersAndReaders) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // Lengths run from 64 to 127 and change with each write of a thread: for w = 0, i = 63
        // gives 127 and i = 64 gives 64 again.
        platform::SetEnvironmentVariable("PLATFORM_ENV_RACE", std::string(64 + (i + w) % 64, 'v'));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::string value;
      while (!stop) {
        if (platform::GetEnvironmentVariable("PLATFORM_ENV_RACE", value) &&
            value.find_first_not_of('v') != std::string::npos) {
          ++bad;
        }
      }
    });
  }
  // The writers are joined first, so the readers keep reading for as long as values change.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(bad, 0);
  platform::SetEnvironmentVariable("PLATFORM_ENV_RACE", "");
}

}  // namespace
