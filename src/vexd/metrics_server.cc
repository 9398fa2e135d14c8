#include "vexd/metrics_server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "common/fd.h"
#include "common/logger.h"
#include "common/svc_reply.h"
#include "vexd/metrics.h"

namespace velk::vexd {
namespace {

constexpr const char* kPageType = "text/plain; version=0.0.4; charset=utf-8";
// A scrape request is a few hundred bytes; nothing here reads a body.
constexpr size_t kMaxRequestBody = 4 * 1024;

}  // namespace

Result<ListenAddress> ParseMetricsAddress(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error(EINVAL, "missing port in address");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) {
      return Error(EINVAL, "unmatched or empty brackets around the IPv6 address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error(EINVAL, "an IPv6 address needs brackets: [address]:port");
  }
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '[' || c == ']' || c == '/' || c == 0x7f) {
      return Error(EINVAL, "the host holds a character that no host name or address has");
    }
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 1 || port > 65535) {
    return Error(EINVAL, "the port must be a number from 1 to 65535");
  }
  ListenAddress out;
  out.host = host.empty() ? "0.0.0.0" : std::string(host);
  out.port = port;
  return out;
}

MetricsServer::MetricsServer(PageWriter page, std::chrono::milliseconds request_limit)
    : server_(request_limit), page_(std::move(page)) {
  UseExclusivePort(server_);
  server_.new_task_queue = [] { return new httplib::ThreadPool(kMetricsThreads); };
  server_.set_payload_max_length(kMaxRequestBody);
  // Every request is answered here, before the server would read a body or
  // look for a route. The server decodes the target into the path, so only
  // a target that starts with "/" names the page.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& reply) {
    bool wanted = (req.method == "GET" || req.method == "HEAD") && req.target.starts_with('/') &&
                  req.path == "/metrics";
    if (wanted) {
      reply.set_content(page_(), kPageType);
    } else {
      reply.status = 404;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
}

MetricsServer::~MetricsServer() { Stop(); }

Error MetricsServer::Bind(const ListenAddress& address) {
  if (address.port == 0) {
    port_ = server_.bind_to_any_port(address.host);
    if (port_ > 0) return Error();
  } else if (server_.bind_to_port(address.host, address.port)) {
    port_ = address.port;
    return Error();
  }
  port_ = -1;
  return ListenFailure(address.host, address.port);
}

void MetricsServer::Serve() {
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    served_ = true;
  });
  // The server's stop() acts only on a server that already runs: wait until
  // it does, so that a Stop() right after this cannot slip in before it.
  while (!server_.is_running() && !served_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void MetricsServer::Stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<MetricsServer> StartMetricsServer(const std::string& setting,
                                                  MetricsServer::PageWriter page) {
  if (setting.empty()) return nullptr;
  auto address = ParseMetricsAddress(setting);
  if (!address.ok()) Fatalf("Bad MetricsAddress \"{}\": {}", setting, address.error().message());
  auto server = std::make_unique<MetricsServer>(std::move(page));
  Logf("Starting metrics listener on {}\n", HostPort(address->host, address->port));
  if (Error err = server->Bind(*address); !err.ok()) {
    Logf("ERROR: metrics listener not started: {}\n", err.message());
    return nullptr;
  }
  server->Serve();
  return server;
}

}  // namespace velk::vexd
