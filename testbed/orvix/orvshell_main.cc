// orvshell: stand-in for the Orvix launcher. Started by the daemon as
//   orvshell -c <config> -SID <sid> -DISPATCHER <url> [-db <orvixdb.csv>]
// in the simulation directory, with standard output and error in sim.log.
// It reads the job's JSON5 configuration, serves GET /status on the first
// free port from 8090 to 8100 while it runs, and leaves finrep.csv and
// simstats.csv behind. The job's "Standin" object chooses failures instead
// (see standin_behaviour.h).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/logger.h"
#include "testbed/orvix/clock_text.h"
#include "testbed/orvix/json5_lite.h"
#include "testbed/orvix/orvshell_run.h"
#include "testbed/orvix/port_range.h"
#include "testbed/orvix/standin_behaviour.h"
#include "testbed/orvix/standin_files.h"
#include "testbed/orvix/standin_flags.h"

namespace {

using velk::Log;
using velk::Logf;
namespace sa = velk::standin;

constexpr char kUsage[] = "usage: orvshell -c CONFIG -SID SID -DISPATCHER URL [-db ORVIXDB]\n";
constexpr char kFatalMarker[] = "**** FATAL ERROR ****";

[[noreturn]] void Usage(const std::string& why) { sa::UsageExit("orvshell", why, kUsage); }

// Runs for `seconds`, reporting each finished second as a generation, or
// until `finish_file` (when not empty) appears. Returns the generations run.
int64_t RunGenerations(int64_t seconds, const std::string& finish_file, sa::RunStatus& status) {
  using namespace std::chrono_literals;
  auto start = std::chrono::steady_clock::now();
  int64_t done = 0;
  while (done < seconds) {
    if (!finish_file.empty() && ::access(finish_file.c_str(), F_OK) == 0) {
      Logf("orvshell: {} appeared, finishing after {} generations", finish_file, done);
      break;
    }
    std::this_thread::sleep_for(100ms);
    done =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    done = std::min(done, seconds);
    status.SetCompletedGenerations(done);
  }
  return done;
}

// The command line as the daemon gives it.
struct Invocation {
  long long sid = 0;
  std::string config_path;
  std::string dispatcher;
  std::optional<std::string> db;  // none without -db
};

Invocation ParseInvocation(int argc, char** argv) {
  auto v = sa::ParseFlagsOrExit(argc, argv, {"c", "SID", "DISPATCHER", "db"}, "orvshell", kUsage);
  for (const char* required : {"c", "SID", "DISPATCHER"}) {
    if (!v.count(required)) Usage(std::string("missing -") + required);
  }
  Invocation in;
  char* end = nullptr;
  in.sid = std::strtoll(v["SID"].c_str(), &end, 10);
  if (v["SID"].empty() || *end != '\0') Usage("-SID is not a number: " + v["SID"]);
  in.config_path = v["c"];
  in.dispatcher = v["DISPATCHER"];
  if (v.count("db")) in.db = v["db"];
  Logf("orvshell: SID={} config={} dispatcher={} db={}", in.sid, in.config_path, in.dispatcher,
       v.count("db") ? v["db"] : "(none)");
  return in;
}

// The job's "Standin" choices, read from its configuration; fatal when the
// configuration cannot be read.
sa::StandinBehaviour LoadBehaviour(const std::string& config_path) {
  auto text = velk::ReadWholeFile(config_path);
  if (!text) velk::Fatalf("orvshell: read configuration: {}", text.error().message());
  auto config = sa::ParseJson5Lite(*text);
  if (!config) velk::Fatalf("orvshell: {}: {}", config_path, config.error().message());
  auto behaviour = sa::ReadStandinBehaviour(*config);
  if (!behaviour) velk::Fatalf("orvshell: {}: {}", config_path, behaviour.error().message());
  return *behaviour;
}

// Serves GET /status on the first free port of the range, unless the job
// says never to listen; returns the listening thread (not joinable then).
std::thread StartStatusListener(httplib::Server& server, sa::RunStatus& status,
                                const sa::StandinBehaviour& b) {
  if (b.NeverListen) {
    Log("orvshell: not listening for status requests (NeverListen)");
    return {};
  }
  std::this_thread::sleep_for(std::chrono::seconds(b.ListenAfterSeconds));
  std::chrono::milliseconds delay(b.StatusDelayMillis);
  server.Get("/status", [&status, delay](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    res.set_content(status.Json(), "application/json");
  });
  auto port = sa::BindFirstFreePort(server, "127.0.0.1", 8090, 8100);
  if (!port) velk::Fatalf("orvshell: {}", port.error().message());
  std::thread listener([&server] { server.listen_after_bind(); });
  Logf("orvshell: status on http://127.0.0.1:{}/status", *port);
  return listener;
}

void AnnounceExecuting(const Invocation& in, int64_t run_seconds) {
  auto estimate = std::chrono::system_clock::now() + std::chrono::seconds(run_seconds);
  auto told = sa::TellDispatcherExecuting(in.dispatcher, in.sid, sa::Rfc3339Local(estimate));
  // The real launcher's talk with the dispatcher is not the daemon's
  // concern; a dispatcher that does not answer changes nothing here.
  if (told) {
    Logf("orvshell: told dispatcher SID {} is executing: status {}", in.sid, *told);
  } else {
    Logf("orvshell: could not tell dispatcher: {}", told.error().message());
  }
}

// Ends the run as the job chose: a crash without results, a fatal error
// in the log, or the result files. Returns the exit status.
int FinishRun(const sa::StandinBehaviour& b, long long sid, int64_t generations) {
  if (b.CrashWithoutResults) {
    Log("orvshell: crashing without results (CrashWithoutResults)");
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // core_pattern may hand a core to the host
    std::abort();
  }
  if (b.FatalError) {
    // The marker and the message go out bare: the daemon reports the line
    // after the marker as the error text.
    std::string lines = std::string(kFatalMarker) + "\n" + b.FatalMessage + "\n";
    (void)velk::WriteAll(STDOUT_FILENO, lines);
    return 1;
  }
  if (auto err = sa::WriteResults(sid, generations, b.ResultBytes); !err.ok()) {
    Logf("orvshell: write results: {}", err.message());
    return 1;
  }
  Logf("orvshell: wrote finrep.csv ({} bytes) and simstats.csv", b.ResultBytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before this program opens anything, so the list shows exactly
  // what the parent left open across exec.
  std::vector<std::string> inherited_fds = sa::ListOpenFds();
  velk::SetLogFd(STDOUT_FILENO);

  const Invocation in = ParseInvocation(argc, argv);
  const sa::StandinBehaviour b = LoadBehaviour(in.config_path);
  if (b.ReportFds) {
    if (auto err = sa::WriteLines("standin-fds.log", inherited_fds); !err.ok()) {
      velk::Fatalf("orvshell: {}", err.message());
    }
  }
  if (in.db) {
    Logf("orvshell: market database {} {}", *in.db,
         ::access(in.db->c_str(), R_OK) == 0 ? "found" : "not found");
  }

  sa::RunStatus status(in.sid, in.config_path, b.RunSeconds);
  httplib::Server server;
  std::thread listener = StartStatusListener(server, status, b);
  if (b.TellDispatcher) AnnounceExecuting(in, b.RunSeconds);

  int64_t generations = RunGenerations(b.RunSeconds, b.FinishFile, status);
  int exit_status = FinishRun(b, in.sid, generations);
  // Results are complete before the port closes: the daemon starts
  // archiving as soon as a poll is refused.
  if (listener.joinable()) {
    server.stop();
    listener.join();
  }
  Logf("orvshell: SID {} done, exit status {}", in.sid, exit_status);
  return exit_status;
}
