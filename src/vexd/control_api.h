// The daemon's control API: a small HTTP interface through which an
// operator (normally with `vkc`) reads the daemon's status, pauses and
// resumes booking, shuts the daemon down, installs the simulator release on
// the downloads page and refreshes the market data.
//
// One table maps each exact path (case-sensitive, no trailing slash) to its
// handler; every method (GET, POST, PUT, ...) is served alike, and any other
// path gets the server's standard 404. Replies go out with status 200;
// failures of the action routes are told only in the body ({"Status":"Error",
// "Message":...}). Requests beyond the limits of a control request (a
// target not starting with "/", more than 100 headers or 64 KiB of them,
// control characters in a header, a chunked body, a body over 64 KiB) are
// refused with a 4xx status before any handler runs. Each connection
// carries one request, which must arrive whole within 10 s; a client still
// sending after that is dropped without a reply.
//
// Thread rules: each request is served on a thread of the server's pool,
// concurrently with the booking loop, the monitors and other requests. The
// handlers touch the state only through its atomics and its self-locking members
// (the run list, the times), and hold no lock while they run a maintenance
// operation, which can take minutes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "vexd/request_stream.h"
#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {

using ControlHandler = void (*)(const DaemonSettings&, DaemonState&, const httplib::Request&,
                                httplib::Response&);

struct ControlRoute {
  std::string_view path;  // plain letters only: the server matches it as an exact pattern
  ControlHandler handler;
};

// The route table, in the order the routes are documented.
std::span<const ControlRoute> ControlRoutes();

void StatusHandler(const DaemonSettings& settings, DaemonState& state, const httplib::Request& req,
                   httplib::Response& reply);
void PauseBookingHandler(const DaemonSettings& settings, DaemonState& state,
                         const httplib::Request& req, httplib::Response& reply);
void ResumeBookingHandler(const DaemonSettings& settings, DaemonState& state,
                          const httplib::Request& req, httplib::Response& reply);
// Writes its reply, then trips state.cancel once the reply's last byte is on
// the connection, so the client always sees the answer.
void ShutdownHandler(const DaemonSettings& settings, DaemonState& state,
                     const httplib::Request& req, httplib::Response& reply);
// Runs settings.downloadFileList to its end; an unset hook is an Error reply.
void SyncCSVDataHandler(const DaemonSettings& settings, DaemonState& state,
                        const httplib::Request& req, httplib::Response& reply);
// Runs settings.checkAndUpdateOrvix(true) to its end; an unset hook is an Error reply.
void InstallOrvixHandler(const DaemonSettings& settings, DaemonState& state,
                         const httplib::Request& req, httplib::Response& reply);
void CheckUpdatesHandler(const DaemonSettings& settings, DaemonState& state,
                         const httplib::Request& req, httplib::Response& reply);
// The metrics page (metrics.h) in the Prometheus text format 0.0.4; not logged,
// since a scraper asks every few seconds.
void MetricsHandler(const DaemonSettings& settings, DaemonState& state, const httplib::Request& req,
                    httplib::Response& reply);

// True for an address that only this machine can reach: 127.0.0.0/8, ::1,
// an IPv4-mapped loopback, or "localhost".
bool IsLoopbackAddress(const std::string& address);

// The most time a client has to send one whole request (head and body).
inline constexpr std::chrono::seconds kControlRequestLimit{10};
// Server threads: enough that maintenance requests waiting for their
// outcome and clients still sending their requests leave threads free for
// "/Status" and "/Shutdown".
inline constexpr size_t kControlThreads = 64;

// The listening server with the route table registered. Owns its threads.
// Each connection carries one request, which must arrive whole within
// `request_limit` of the server taking the connection up; a slower one is
// dropped without a reply.
class ControlListener {
 public:
  // The handlers get `settings` and `state`, which must outlive the listener.
  ControlListener(const DaemonSettings& settings, DaemonState& state,
                  std::chrono::milliseconds request_limit = kControlRequestLimit);
  ~ControlListener();  // stops and joins the serving thread
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  // Binds address:port (port 0: any free port) with SO_REUSEADDR only, so a
  // port held by another process is an error. The error reads like
  // "listen tcp 127.0.0.1:8251: bind: address already in use" and keeps the
  // errno as its kind (EADDRINUSE, EADDRNOTAVAIL, EACCES, ...).
  Error Bind(const std::string& address, int port);
  int port() const { return port_; }
  // Serves on a thread of its own until Stop() or the end of the process.
  void Serve();
  void Stop();

 private:
  // Registers `handler` for `pattern` under every method the server parses.
  void Route(const std::string& pattern, ControlHandler handler);

  const DaemonSettings& settings_;
  DaemonState& state_;
  OneRequestServer server_;  // one request per connection, its time bounded
  std::thread thread_;
  std::atomic<bool> served_{false};  // the serving thread has returned
  int port_ = -1;
};

// The daemon's listener: logs "Starting VEXD HTTP listener on port %d",
// warns when ControlAddress is not a loopback address, binds
// ControlAddress:settings.listenPort and serves until the listener returned
// is stopped or destroyed (the daemon keeps it for the life of the process).
// A failed bind is fatal: "Failed to start server: %v", exit status 1.
std::unique_ptr<ControlListener> StartControlListener(const DaemonSettings& settings,
                                                      DaemonState& state);

}  // namespace velk::vexd
