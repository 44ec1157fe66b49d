/*
 * Checks the server object's Run and Stop in both orders: a Stop while Run blocks on another
 * thread, and a Stop that comes before Run.
 */
#include "launcher/web/http_server_standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

TEST(HttpServerStandIn, RunBlocksUntilStop) {
  ZYLInsHttpServerWin server;
  // Run blocks, so it needs its own thread; the loop below keeps the second Run from becoming the
  // blocking one.
  auto result = std::async(std::launch::async, [&] { return server.Run(); });
  while (!server.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(server.Run());  // already running
  EXPECT_TRUE(server.Stop());
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(server.running.load());
  EXPECT_TRUE(server.Stop());  // not running
}

TEST(HttpServerStandIn, AStopBeforeTheLoopStartsIsKept) {
  ZYLInsHttpServerWin server;
  EXPECT_TRUE(server.Stop());
  EXPECT_TRUE(server.Run());  // returns at once instead of blocking for good
}

}  // namespace
