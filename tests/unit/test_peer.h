// Loopback peers for tests: a real cpp-httplib server on 127.0.0.1
// (TestPeer), byte-level peers for what cpp-httplib hides, a port that
// refuses connections, and a gate that holds a handler until the test lets
// it go.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/svc_reply.h"

namespace velk::testing {

// A loopback port a TestPeer binds instead of one the kernel chooses.
struct OnPort {
  int port;
};

// The one loopback HTTP test server: a real cpp-httplib server bound to
// 127.0.0.1 when it is made (SO_REUSEADDR only), serving on its own thread
// from Start() until Stop() or its end.
class TestPeer {
 public:
  // Without keep-alive each reply closes its connection, so Stop() need not
  // wait for idle connections that a client's cache still holds open.
  explicit TestPeer(bool keep_alive = false) : TestPeer(OnPort{0}, keep_alive) {}
  // On `at.port` (0: a port the kernel chooses); port() is -1 when the port
  // cannot be bound.
  explicit TestPeer(OnPort at, bool keep_alive = false) {
    UseExclusivePort(server_);
    if (!keep_alive) server_.set_keep_alive_max_count(1);
    if (at.port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
      port_ = server_.bind_to_port("127.0.0.1", at.port) ? at.port : -1;
    }
  }
  ~TestPeer() { Stop(); }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Routes go on server() before Start().
  httplib::Server& server() { return server_; }

  void Start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
};

// A TCP socket listening on 127.0.0.1 at a port the kernel chose, which
// goes to `port`; the byte-level peers below serve on it.
inline int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  ::listen(fd, 16);
  return fd;
}

// A byte-level peer: records each raw request (head and body, read by its
// Content-Length) and answers it with fixed bytes, then closes the
// connection. For checks that cpp-httplib hides: it parses multipart
// request bodies itself and does not keep their bytes, and it cannot send a
// reply that breaks off.
class RawPeer {
 public:
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    listen_fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Raw requests received so far: head (up to and with the blank line), then body.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string req = ReadRequest(fd);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      std::string_view out = reply_;
      while (!out.empty()) {
        ssize_t n = ::write(fd, out.data(), out.size());
        if (n <= 0) break;
        out.remove_prefix(static_cast<size_t>(n));
      }
      ::close(fd);
    }
  }

  static std::string ReadRequest(int fd) {
    std::string req;
    size_t want = std::string::npos;
    char buf[65536];
    while (want == std::string::npos || req.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      size_t head_end = req.find("\r\n\r\n");
      if (want == std::string::npos && head_end != std::string::npos) {
        std::string head = req.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t cl = head.find("\r\ncontent-length:");
        want = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17)));
      }
    }
    return req;
  }

  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A peer that hangs: it accepts each connection and reads the request, then
// either never answers (kSilent) or sends a 200 head announcing a long body
// and trickles one byte of it every 100 ms (kTrickle), until the client goes
// away or the peer is destroyed (which closes every connection).
class HangingPeer {
 public:
  enum Mode { kSilent, kTrickle };
  explicit HangingPeer(Mode mode) : mode_(mode) {
    listen_fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HangingPeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void Serve() {
    std::vector<int> conns;
    auto last_byte = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          char buf[65536];
          pollfd r{fd, POLLIN, 0};
          if (::poll(&r, 1, 2000) > 0) (void)::read(fd, buf, sizeof buf);
          if (mode_ == kTrickle) {
            std::string_view head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";
            (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          }
          conns.push_back(fd);
        }
      }
      if (mode_ == kTrickle &&
          std::chrono::steady_clock::now() - last_byte > std::chrono::milliseconds(100)) {
        last_byte = std::chrono::steady_clock::now();
        for (int fd : conns) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
      }
    }
    for (int fd : conns) ::close(fd);
  }

  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port with nothing listening: bound once to learn a free
// number, then closed, so a connect is refused.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Holds a stalling handler until the test opens it (or a safety bound
// passes, so a failing test cannot hang the suite).
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace velk::testing
