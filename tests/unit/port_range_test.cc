/*
 * Checks that BindFirstFreePort, given a one-port range, refuses a port that another socket
 * already listens on, even when that socket set SO_REUSEPORT, and takes the port once the holder
 * closes.
 */
#include "testbed/orvix/port_range.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fd.h"

namespace velk::standin {
namespace {

// A loopback listener on a port of the kernel's choosing, with
// SO_REUSEPORT set, as cpp-httplib's default options would set it.
Fd ListenWithReusePort(int& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port, which getsockname reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(BindFirstFreePort, TakenPortStaysTakenEvenForReusePortHolder) {
  int port = 0;
  Fd holder = ListenWithReusePort(port);
  ASSERT_GT(port, 0);
  httplib::Server server;
  auto bound = BindFirstFreePort(server, "127.0.0.1", port, port);
  ASSERT_FALSE(bound.ok());
  EXPECT_TRUE(bound.error().Is(EADDRINUSE));

  // Closing the holder frees the port, so a fresh server must now bind it and report that same
  // port.
  ASSERT_TRUE(holder.Close().ok());
  httplib::Server second;
  auto rebound = BindFirstFreePort(second, "127.0.0.1", port, port);
  ASSERT_TRUE(rebound.ok()) << rebound.error().message();
  EXPECT_EQ(*rebound, port);
}

}  // namespace
}  // namespace velk::standin
