#include "vexd/control_api.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include "common/fd.h"
#include "common/logger.h"
#include "common/protocol.h"
#include "common/rfc3339.h"
#include "common/svc_reply.h"
#include "common/version.h"
#include "common/wire.h"
#include "vexd/metrics.h"
#include "vexd/request_stream.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {
namespace {

constexpr std::array kRoutes = {
    ControlRoute{"/Status", StatusHandler},
    ControlRoute{"/PauseBooking", PauseBookingHandler},
    ControlRoute{"/ResumeBooking", ResumeBookingHandler},
    ControlRoute{"/Shutdown", ShutdownHandler},
    ControlRoute{"/SyncCSVData", SyncCSVDataHandler},
    ControlRoute{"/InstallOrvix", InstallOrvixHandler},
    ControlRoute{"/CheckUpdates", CheckUpdatesHandler},
    ControlRoute{"/metrics", MetricsHandler},
};

const ControlRoute* findRoute(const std::string& path) {
  for (const ControlRoute& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

void writeStatusResponse(httplib::Response& reply, std::string status, std::string message) {
  SvcWriteResponse(reply, ToJson(StatusResponse{std::move(status), std::move(message)}));
}

// "2024-10-22 09:15:00" in local time.
std::string localClockText() {
  CivilTime t = Now().Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// The requester as address and port, the IPv6 address in brackets.
std::string requester(const httplib::Request& req) {
  if (req.remote_addr.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", req.remote_addr, req.remote_port);
  }
  return fmt::format("{}:{}", req.remote_addr, req.remote_port);
}

// Turns the reply already written into a body that the server streams, and
// runs `after` once the last byte has been handed to the connection, or when
// the write has ended some other way (a HEAD request, a client that left).
// `after` may run twice and must not mind.
void runAfterReply(httplib::Response& reply, std::function<void()> after) {
  auto body = std::make_shared<std::string>(std::move(reply.body));
  reply.body.clear();
  std::string content_type = reply.get_header_value("Content-Type");
  reply.headers.erase("Content-Type");
  reply.set_content_provider(
      body->size(), content_type,
      [body, after](size_t offset, size_t length, httplib::DataSink& sink) {
        bool written = sink.write(body->data() + offset, length);
        if (offset + length >= body->size()) after();
        return written;
      },
      [after](bool) { after(); });
}

// Limits of a control request, far above what vkc or curl send.
constexpr size_t kMaxRequestBody = 64 * 1024;
constexpr size_t kMaxHeaders = 100;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// The status that refuses a request for its target or headers, or 0. The
// server decodes the target into the path, so "%2FShutdown" would match a
// route: only a target that starts with "/" names one. Control characters
// in a header (NUL, a lone CR) are refused as other HTTP servers do. A
// chunked body is refused outright (411): the server enforces no size limit
// on one.
int refusal(const httplib::Request& req) {
  if (!req.target.starts_with('/')) return 400;
  if (req.has_header("Transfer-Encoding")) return 411;
  if (req.headers.size() > kMaxHeaders) return 431;
  size_t bytes = 0;
  for (const auto& [name, value] : req.headers) {
    bytes += name.size() + value.size();
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return 400;
    }
  }
  return bytes > kMaxHeaderBytes ? 431 : 0;
}

}  // namespace

std::span<const ControlRoute> ControlRoutes() { return kRoutes; }

void StatusHandler(const DaemonSettings& settings, DaemonState& state, const httplib::Request&,
                   httplib::Response& reply) {
  Log("Status command executed");
  VexdStatus status;
  status.Version = Version();
  status.ProgramStarted = settings.DtStart;
  status.SimulationsInProgress = static_cast<int64_t>(state.sims.Count());
  status.Paused = state.Paused;
  status.MaxSimulations = settings.cfg.MaxSimulations;
  status.DtLastBookReq = state.LastBookReq();
  status.SimulatorVersion = state.GetSimulatorVersion();
  SvcWriteResponse(reply, ToJson(status));
}

void PauseBookingHandler(const DaemonSettings& /*settings*/, DaemonState& state,
                         const httplib::Request&, httplib::Response& reply) {
  std::string message = state.Paused.exchange(true) ? "Booking was already paused."
                                                    : "Booking paused at " + localClockText();
  Log(message);
  writeStatusResponse(reply, "OK", message);
}

void ResumeBookingHandler(const DaemonSettings& /*settings*/, DaemonState& state,
                          const httplib::Request&, httplib::Response& reply) {
  std::string message = state.Paused.exchange(false) ? "Booking resumed at " + localClockText()
                                                     : "Booking mode was already in effect.";
  Log(message);
  writeStatusResponse(reply, "OK", message);
}

void ShutdownHandler(const DaemonSettings& /*settings*/, DaemonState& state,
                     const httplib::Request&, httplib::Response& reply) {
  writeStatusResponse(reply, "OK", "shutdown initiated");
  Log("shutdown initiated");
  runAfterReply(reply, [&state] { state.cancel.request_stop(); });
}

void SyncCSVDataHandler(const DaemonSettings& settings, DaemonState& /*state*/,
                        const httplib::Request& req, httplib::Response& reply) {
  Logf("SyncCSVData requested from {}\n", requester(req));
  Error err = settings.downloadFileList
                  ? settings.downloadFileList()
                  : Error(ENOSYS, "market-data refresh is not available in this daemon");
  if (!err.ok()) {
    Logf("SyncCSVData error: {}\n", err.message());
    writeStatusResponse(reply, "Error", "SyncCSVData error: " + err.message());
    return;
  }
  writeStatusResponse(reply, "OK", "SyncCSVData: successfully downloaded and installed CSV files");
}

void InstallOrvixHandler(const DaemonSettings& settings, DaemonState& /*state*/,
                         const httplib::Request& req, httplib::Response& reply) {
  Logf("InstallOrvix requested from {}\n", requester(req));
  Error err = settings.checkAndUpdateOrvix
                  ? settings.checkAndUpdateOrvix(true)
                  : Error(ENOSYS, "simulator installation is not available in this daemon");
  if (!err.ok()) {
    Logf("InstallOrvixHandler error: {}\n", err.message());
    writeStatusResponse(reply, "Error", "InstallOrvix error: " + err.message());
    return;
  }
  writeStatusResponse(reply, "OK", "InstallOrvix: successfully downloaded and installed Orvix");
}

void CheckUpdatesHandler(const DaemonSettings& /*settings*/, DaemonState& /*state*/,
                         const httplib::Request&, httplib::Response& reply) {
  reply.set_header("Content-Type", "text/plain; charset=utf-8");
  SvcWrite(reply, "CheckUpdates command received\n");
  Log("CheckUpdates command executed");
}

bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

void ControlListener::Route(const std::string& pattern, ControlHandler handler) {
  auto serve = [this, handler](const httplib::Request& req, httplib::Response& reply) {
    handler(settings_, state_, req, reply);
  };
  server_.Get(pattern, serve);
  server_.Post(pattern, serve);
  server_.Put(pattern, serve);
  server_.Patch(pattern, serve);
  server_.Delete(pattern, serve);
  server_.Options(pattern, serve);
}

ControlListener::ControlListener(const DaemonSettings& settings, DaemonState& state,
                                 std::chrono::milliseconds request_limit)
    : settings_(settings), state_(state), server_(request_limit) {
  UseExclusivePort(server_);
  server_.new_task_queue = [] { return new httplib::ThreadPool(kControlThreads); };
  // No route reads a body: a larger one is refused (413) as it comes in,
  // instead of being held in memory whole.
  server_.set_payload_max_length(kMaxRequestBody);
  // A request without Content-Length or Transfer-Encoding has no body, but
  // the server would wait for one on a POST (curl -X POST) until the client
  // gives up. Such requests are answered here, before any body is read.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& reply) {
    if (int status = refusal(req); status != 0) {
      reply.status = status;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Content-Length")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const ControlRoute* route = findRoute(req.path);
    if (route == nullptr) {
      reply.status = 404;
    } else {
      route->handler(settings_, state_, req, reply);
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // The method is not examined: each path answers every method the server
  // parses (HEAD goes with GET).
  for (const ControlRoute& route : kRoutes) Route(std::string(route.path), route.handler);
}

ControlListener::~ControlListener() { Stop(); }

Error ControlListener::Bind(const std::string& address, int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port(address);
    if (port_ > 0) return Error();
  } else if (server_.bind_to_port(address, port)) {
    port_ = port;
    return Error();
  }
  port_ = -1;
  return ListenFailure(address, port);
}

void ControlListener::Serve() {
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    served_ = true;
  });
  // The server's stop() acts only on a server that already runs: wait until
  // it does, so that a Stop() right after this cannot slip in before it and
  // leave the thread serving forever.
  while (!server_.is_running() && !served_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ControlListener::Stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ControlListener> StartControlListener(const DaemonSettings& settings,
                                                      DaemonState& state) {
  auto listener = std::make_unique<ControlListener>(settings, state);
  std::string address = ControlAddress(settings.cfg);
  Logf("Starting VEXD HTTP listener on port {}\n", settings.listenPort);
  if (!IsLoopbackAddress(address)) {
    Logf(
        "WARNING: the control API listens on {} port {}: anyone who can reach that address "
        "can pause, stop or update this daemon without authentication\n",
        address, settings.listenPort);
  }
  if (Error err = listener->Bind(address, static_cast<int>(settings.listenPort)); !err.ok()) {
    Fatalf("Failed to start server: {}", err.message());
  }
  listener->Serve();
  return listener;
}

void MetricsHandler(const DaemonSettings& settings, DaemonState& state, const httplib::Request&,
                    httplib::Response& reply) {
  reply.set_content(metrics::Exposition(settings, state),
                    "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace velk::vexd
