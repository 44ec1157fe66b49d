#include "platform/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>

#include "platform/process_test_support.h"

namespace {

// The count is the one `nproc` (coreutils, which reads the same mask) prints
// for this process, pinned or not.
TEST(UsableProcessorCount, IsWhatNprocPrints) {
  const std::string nproc = platform::testing::CommandOutput("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc");
  ASSERT_FALSE(nproc.empty());
  EXPECT_EQ(platform::UsableProcessorCount(), static_cast<unsigned>(std::stoul(nproc)));
}

// A thread pinned to one processor counts one, whatever the machine has.
TEST(UsableProcessorCount, FollowsTheAffinityMask) {
  unsigned pinned = 0;
  std::thread([&pinned] {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    pinned = platform::UsableProcessorCount();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
