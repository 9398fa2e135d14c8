/*
 * Binds a cpp-httplib server to the lowest bindable port of a range, after limiting its socket
 * options to SO_REUSEADDR.
 */
#include "testbed/orvix/port_range.h"

#include <fmt/format.h>
#include <sys/socket.h>

namespace velk::standin {

void UseReuseAddrOnly(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

Result<int> BindFirstFreePort(httplib::Server& server, const std::string& host, int first,
                              int last) {
  UseReuseAddrOnly(server);
  // Tries upward: 8090 to 8100 is 11 attempts; first greater than last tries none.
  for (int port = first; port <= last; ++port) {
    if (server.bind_to_port(host, port)) return port;
  }
  return Error(EADDRINUSE, fmt::format("bind {}: no free port from {} to {}", host, first, last));
}

}  // namespace velk::standin
