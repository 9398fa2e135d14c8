// The read-only metrics listener: a second HTTP port, off unless
// MetricsAddress is set, on which only "GET /metrics" (and HEAD) answers,
// with the page of metrics.h. Every other path and method gets 404, so the
// port may face the network while the control API stays on loopback.
//
// Each connection carries one request, which must arrive whole within
// kMetricsRequestLimit of the server taking the connection up; a client
// still sending after that is dropped without a reply (request_stream.h).
// At most kMetricsThreads requests are served at once. Requests are not
// logged: a scraper asks every few seconds.
//
// Thread rules: the server serves on a thread of its own and its requests
// on a bounded pool; the page writer is called on those threads and must
// be safe to call concurrently. Bind, Serve and Stop are called by one
// task, in that order.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "vexd/request_stream.h"

namespace velk::vexd {

// A listen address: a host name or address (IPv6 without its brackets) and
// a port.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Parses MetricsAddress text: "host:port", "[ipv6]:port", or ":port" for
// every IPv4 address of the machine (host 0.0.0.0). The port is a decimal
// number from 1 to 65535. Errors (kind EINVAL) say what is wrong, e.g.
// "missing port in address"; a host name is looked up only when binding.
Result<ListenAddress> ParseMetricsAddress(std::string_view text);

// The most time a scraper has to send its whole request.
inline constexpr std::chrono::seconds kMetricsRequestLimit{5};
// Server threads: a scrape takes milliseconds, so a few threads serve any
// number of Prometheus servers; clients that only hold connections open
// are dropped at the request limit.
inline constexpr size_t kMetricsThreads = 8;

class MetricsServer {
 public:
  using PageWriter = std::function<std::string()>;

  explicit MetricsServer(PageWriter page,
                         std::chrono::milliseconds request_limit = kMetricsRequestLimit);
  ~MetricsServer();  // stops and joins the serving thread
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds host:port (port 0: any free port) with SO_REUSEADDR only, so a
  // port held by another process is an error. The error reads like
  // "listen tcp 0.0.0.0:9251: bind: address already in use" and keeps the
  // errno as its kind (EADDRINUSE, EADDRNOTAVAIL, EACCES, ...); a host that
  // does not resolve reads "listen tcp <host:port>: lookup <host>: ...".
  Error Bind(const ListenAddress& address);
  int port() const { return port_; }
  // Serves on a thread of its own until Stop().
  void Serve();
  void Stop();

 private:
  OneRequestServer server_;
  PageWriter page_;
  std::thread thread_;
  std::atomic<bool> served_{false};  // the serving thread has returned
  int port_ = -1;
};

// Start-up's part: the listener on the MetricsAddress `setting`, serving
// `page` (the daemon's metrics::Exposition); null when the setting is
// empty. A setting that
// does not parse ends the daemon: "Bad MetricsAddress \"<text>\": <cause>".
// A port that cannot be bound does not: the line "ERROR: metrics listener
// not started: <cause>" is logged and the daemon runs without it (null),
// since booking and reporting matter more than the metrics, and the
// scraper's failing target shows the fault.
std::unique_ptr<MetricsServer> StartMetricsServer(const std::string& setting,
                                                  MetricsServer::PageWriter page);

}  // namespace velk::vexd
