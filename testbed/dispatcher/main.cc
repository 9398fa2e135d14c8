// dispatcher_standin: the project's own dispatcher, for building, running
// and testing the daemon and the client on one machine. See
// docs/testbed.md, "Dispatcher stand-in".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "dispatcher/behaviours.h"
#include "dispatcher/queue_store.h"
#include "dispatcher/request_log.h"
#include "dispatcher/server.h"

namespace {

using velk::standin::Behaviours;
using velk::standin::QueueStore;
using velk::standin::RequestLog;
using velk::standin::StandinServer;

constexpr std::string_view kUsage =
    "usage: dispatcher_standin [-listen HOST:PORT] [-state DIR] [-log FILE]\n"
    "                          [-behaviour COMMAND=BEHAVIOUR]...\n"
    "  -listen     address to serve on (default 127.0.0.1:8250; port 0 picks a free port)\n"
    "  -state      state directory: queue, job files, results (default ./dispatcher-state)\n"
    "  -log        request log, one JSON line per request (default DIR/requests.jsonl)\n"
    "  -behaviour  behaviour of a command (or * for all): normal, 503, hang, damaged,\n"
    "              textplain, truncated; may be repeated\n";

struct Options {
  std::string listen = "127.0.0.1:8250";
  std::string state = "./dispatcher-state";
  std::string log;
  std::vector<std::string> behaviours;
};

[[noreturn]] void UsageError(std::string_view text) {
  std::fprintf(stderr, "dispatcher_standin: %.*s\n%.*s", static_cast<int>(text.size()), text.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  std::exit(2);
}

// Single-dash long options, "-name value" or "-name=value" (a double dash is
// accepted too); no positional arguments.
Options ParseOptions(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') UsageError("unexpected argument " + std::string(arg));
    arg.remove_prefix(arg.substr(0, 2) == "--" ? 2 : 1);
    if (arg == "h" || arg == "help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    std::string name(arg.substr(0, arg.find('=')));
    std::string value;
    if (arg.find('=') != std::string_view::npos) {
      value = std::string(arg.substr(arg.find('=') + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      UsageError("option -" + name + " needs a value");
    }
    if (name == "listen") {
      opts.listen = value;
    } else if (name == "state") {
      opts.state = value;
    } else if (name == "log") {
      opts.log = value;
    } else if (name == "behaviour") {
      opts.behaviours.push_back(value);
    } else {
      UsageError("unknown option -" + name);
    }
  }
  if (opts.state.empty()) UsageError("-state must not be empty");
  if (opts.log.empty()) opts.log = opts.state + "/requests.jsonl";
  return opts;
}

// Blocks SIGINT and SIGTERM before any thread starts, so that only the
// signal thread takes them; returns that set.
sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

// Serves until a stop signal arrives or serving fails on its own.
velk::Error ServeUntilSignal(StandinServer& server, const sigset_t& stop_signals) {
  std::promise<void> served;
  std::shared_future<void> done = served.get_future().share();
  std::thread signal_thread([&server, &stop_signals, done] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // A signal can come before the listener runs, when a stop would be lost:
    // keep asking until serving has ended.
    do {
      server.Stop();
    } while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  });

  velk::Error err = server.Serve();
  served.set_value();
  // Wakes the signal thread when serving ended without a signal.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = ParseOptions(argc, argv);
  const sigset_t stop_signals = BlockStopSignals();
  // A peer that hangs up mid-reply must not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::string host;
  int port = 0;
  if (auto err = velk::standin::SplitHostPort(opts.listen, &host, &port); !err.ok()) {
    UsageError(err.message());
  }
  Behaviours behaviours;
  for (const std::string& b : opts.behaviours) {
    if (auto err = behaviours.SetFromOption(b); !err.ok()) UsageError(err.message());
  }
  auto store = QueueStore::Open(opts.state);
  if (!store) velk::Fatalf("dispatcher stand-in: state directory: {}", store.error().message());
  auto log = RequestLog::Open(opts.log);
  if (!log) velk::Fatalf("dispatcher stand-in: request log: {}", log.error().message());

  StandinServer server(**store, behaviours, **log);
  auto bound = server.Bind(host, port);
  if (!bound) velk::Fatalf("dispatcher stand-in: {}", bound.error().message());
  bool v6 = host.find(':') != std::string::npos;
  std::printf("dispatcher stand-in listening on %s%s%s:%d\n", v6 ? "[" : "", host.c_str(),
              v6 ? "]" : "", *bound);
  std::fflush(stdout);

  if (velk::Error err = ServeUntilSignal(server, stop_signals); !err.ok()) {
    velk::Fatalf("dispatcher stand-in: {}", err.message());
  }
  return 0;
}
