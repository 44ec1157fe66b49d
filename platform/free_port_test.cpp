#include "platform/free_port_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace {

// A server started by a test (often another program, e.g. Python) binds the
// port some time after it was picked. Ports of the range the kernel gives to
// outgoing connections can be taken by any test's client meanwhile, so a
// picked port lies outside that range, and no port is given twice to one
// process (two servers of one test would clash).
TEST(FreeLoopbackPort, IsOutsideTheRangeOfOutgoingConnectionsAndNeverGivenTwice) {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::set<int> given;
  for (int round = 0; round < 200; ++round) {
    const int port = platform::testing::FreeLoopbackPort();
    ASSERT_GT(port, 1023);
    EXPECT_TRUE(port < low || port > high) << port << " is in " << low << "-" << high;
    EXPECT_TRUE(given.insert(port).second) << port << " given twice";
  }
}

TEST(FreeLoopbackPort, AServerCanListenOnThePortItGives) {
  const int port = platform::testing::FreeLoopbackPort();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

}  // namespace
