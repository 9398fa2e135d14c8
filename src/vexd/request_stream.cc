/*
 * Supplies the connection stream and one-request server used by the daemon's HTTP listeners, plus
 * a helper that explains failed binds. OneRequestServer builds a RequestStream for each accepted
 * socket, with a deadline fixed at that moment, serves one request through it, and then shuts the
 * socket down and closes it. RequestStream::read refills a 4 KiB buffer only when it is empty,
 * waiting in WaitReadable for whichever comes first: the per-read limit, the shared deadline, or
 * the listener closing. ListenFailure repeats the lookup, bind and listen itself to recover the
 * errno the server does not report.
 */
#include "vexd/request_stream.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/fd.h"

namespace velk::vexd {
namespace {

// The wait is cut into slices so that a stopping server is noticed soon.
constexpr std::chrono::milliseconds kSlice{200};

// ip and port are set only when getnameinfo succeeds; on failure the caller's values are left
// unchanged.
void Describe(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

}  // namespace

RequestStream::RequestStream(int sock, const Limits& limits, const std::atomic<int>& listener)
    : sock_(sock), limits_(limits), listener_(listener) {}

bool RequestStream::WaitReadable() const {
  // The earlier limit wins: with a 5 s read limit but 2 s left before the deadline, this read
  // waits at most 2 s.
  const auto until = std::min(limits_.deadline, Clock::now() + limits_.read);
  for (;;) {
    auto now = Clock::now();
    if (now >= until || listener_.load() < 0) return false;
    // Each poll waits at most 200 ms so that a closed listener is noticed; the +1 stops a
    // remainder truncated to 0 ms from becoming a busy spin.
    auto wait =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), kSlice);
    pollfd p{sock_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(wait.count()) + 1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    if (rc > 0) return true;  // data, an end of stream or an error: read() tells which
  }
}

// Bytes already in the buffer count as readable without touching the socket.
bool RequestStream::is_readable() const { return begin_ < end_ || WaitReadable(); }

bool RequestStream::is_writable() const {
  pollfd p{sock_, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limits_.write.count()));
  } while (rc < 0 && errno == EINTR);
  // A poll timeout, or a ready socket that reports an error or hang-up, counts as not writable.
  return rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

ssize_t RequestStream::read(char* ptr, size_t size) {
  // The buffer is refilled only once it is empty; -1 means timeout or stop, and 0 from recv (end
  // of stream) is passed straight through.
  if (begin_ == end_) {
    if (!WaitReadable()) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, buffer_, sizeof buffer_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
  }
  // Reads are served from the buffer: with 4096 bytes buffered, a 1-byte read copies one byte and
  // advances begin_ to 1.
  size_t n = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_ + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t RequestStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE;
    // partial counts are returned unchanged.
    n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    Describe(addr, len, ip, port);
  }
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    Describe(addr, len, ip, port);
  }
}

bool OneRequestServer::process_and_close_socket(socket_t sock) {
  // Converts httplib's seconds-plus-microseconds timeouts, so 5 s and 500000 µs become 5500 ms.
  auto ms = [](time_t sec, time_t usec) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(sec) +
                                                                 std::chrono::microseconds(usec));
  };
  RequestStream::Limits limits{RequestStream::Clock::now() + request_limit_,
                               ms(read_timeout_sec_, read_timeout_usec_),
                               ms(write_timeout_sec_, write_timeout_usec_)};
  RequestStream stream(sock, limits, svr_sock_);
  bool connection_closed = false;
  bool served = process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

std::string HostPort(const std::string& host, int port) {
  // A colon marks an IPv6 host: "::1" with port 8080 gives "[::1]:8080".
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

Error ListenFailure(const std::string& host, int port) {
  std::string context = "listen tcp " + HostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error(EINVAL, fmt::format("{}: lookup {}: {}", context, host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  // Only the first address the lookup returns is tried.
  Fd sock(socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (!sock.valid()) return Error::Sys(errno, "socket").Wrap(context);
  int one = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(sock.get(), found->ai_addr, found->ai_addrlen) != 0) {
    return Error::Sys(errno, "bind").Wrap(context);
  }
  // Reaching the end means bind and listen now succeed, so the server's earlier failure is
  // reported as a brief EADDRINUSE.
  if (listen(sock.get(), SOMAXCONN) != 0) return Error::Sys(errno, "listen").Wrap(context);
  // The address is free again: another process held it only for a moment.
  return Error(EADDRINUSE, context + ": bind: address was briefly in use");
}

}  // namespace velk::vexd
