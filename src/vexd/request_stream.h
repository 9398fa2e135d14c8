// The connection stream of the daemon's HTTP listeners: cpp-httplib's own
// limits apply to each read alone, so a client that sends its request a
// byte at a time could hold a server thread for as long as it likes. This
// stream gives every read of a connection one shared deadline as well.
//
// The server reads only the request from a connection (one request per
// connection) and writes the reply after it; so the deadline bounds the
// time the whole request takes to arrive, and a handler that runs for
// minutes afterwards is not affected.
//
// Thread rules: one stream belongs to the one server thread that serves
// its connection. It does not own the socket.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>

#include "common/error.h"

namespace velk::vexd {

class RequestStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::time_point deadline;       // reads fail from then on
    std::chrono::milliseconds read;   // the longest wait for one read
    std::chrono::milliseconds write;  // the longest wait for one write
  };
  // `listener` is the server's listening socket; reads stop waiting once
  // the server has closed it (the server is stopping).
  RequestStream(int sock, const Limits& limits, const std::atomic<int>& listener);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return sock_; }

 private:
  // Waits until the socket is readable: false at the deadline, after the
  // read limit, or when the server stops.
  bool WaitReadable() const;

  int sock_;
  Limits limits_;
  const std::atomic<int>& listener_;
  // Read ahead, so that the server's byte-by-byte line reading does not
  // cost a system call per byte.
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
};

}  // namespace velk::vexd

namespace velk::vexd {

// A cpp-httplib server that reads one request per connection through a
// RequestStream: the whole request must arrive within `request_limit` of
// the server taking the connection up, or the connection is dropped
// without a reply. The control API and the metrics listener serve through
// it.
class OneRequestServer : public httplib::Server {
 public:
  explicit OneRequestServer(std::chrono::milliseconds request_limit)
      : request_limit_(request_limit) {}

 protected:
  bool process_and_close_socket(socket_t sock) override;

 private:
  std::chrono::milliseconds request_limit_;
};

// "host:port", with brackets around an IPv6 host.
std::string HostPort(const std::string& host, int port);

// Why a listener could not bind `host`:`port`: the server reports only
// that its bind failed, so the lookup and the bind are repeated to find
// the reason, e.g. "listen tcp 127.0.0.1:8251: bind: address already in
// use", with errno as its kind (EADDRINUSE, EADDRNOTAVAIL, EACCES, ...).
Error ListenFailure(const std::string& host, int port);

}  // namespace velk::vexd
