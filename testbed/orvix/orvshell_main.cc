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

}  // namespace

int main(int argc, char** argv) {
  // Taken before this program opens anything, so the list shows exactly
  // what the parent left open across exec.
  std::vector<std::string> inherited_fds = sa::ListOpenFds();
  velk::SetLogFd(STDOUT_FILENO);

  auto v = sa::ParseFlagsOrExit(argc, argv, {"c", "SID", "DISPATCHER", "db"}, "orvshell", kUsage);
  for (const char* required : {"c", "SID", "DISPATCHER"}) {
    if (!v.count(required)) Usage(std::string("missing -") + required);
  }
  char* end = nullptr;
  long long sid = std::strtoll(v["SID"].c_str(), &end, 10);
  if (v["SID"].empty() || *end != '\0') Usage("-SID is not a number: " + v["SID"]);
  const std::string config_path = v["c"];
  Logf("orvshell: SID={} config={} dispatcher={} db={}", sid, config_path, v["DISPATCHER"],
       v.count("db") ? v["db"] : "(none)");

  auto text = velk::ReadWholeFile(config_path);
  if (!text) velk::Fatalf("orvshell: read configuration: {}", text.error().message());
  auto config = sa::ParseJson5Lite(*text);
  if (!config) velk::Fatalf("orvshell: {}: {}", config_path, config.error().message());
  auto behaviour = sa::ReadStandinBehaviour(*config);
  if (!behaviour) velk::Fatalf("orvshell: {}: {}", config_path, behaviour.error().message());
  const sa::StandinBehaviour& b = *behaviour;

  if (b.ReportFds) {
    if (auto err = sa::WriteLines("standin-fds.log", inherited_fds); !err.ok()) {
      velk::Fatalf("orvshell: {}", err.message());
    }
  }
  if (v.count("db")) {
    Logf("orvshell: market database {} {}", v["db"],
         ::access(v["db"].c_str(), R_OK) == 0 ? "found" : "not found");
  }

  sa::RunStatus status(sid, config_path, b.RunSeconds);
  httplib::Server server;
  std::thread listener;
  if (b.NeverListen) {
    Log("orvshell: not listening for status requests (NeverListen)");
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(b.ListenAfterSeconds));
    server.Get("/status", [&status](const httplib::Request&, httplib::Response& res) {
      res.set_content(status.Json(), "application/json");
    });
    auto port = sa::BindFirstFreePort(server, "127.0.0.1", 8090, 8100);
    if (!port) velk::Fatalf("orvshell: {}", port.error().message());
    listener = std::thread([&server] { server.listen_after_bind(); });
    Logf("orvshell: status on http://127.0.0.1:{}/status", *port);
  }

  if (b.TellDispatcher) {
    auto estimate = std::chrono::system_clock::now() + std::chrono::seconds(b.RunSeconds);
    auto told = sa::TellDispatcherExecuting(v["DISPATCHER"], sid, sa::Rfc3339Local(estimate));
    // The real launcher's talk with the dispatcher is not the daemon's
    // concern; a dispatcher that does not answer changes nothing here.
    if (told) {
      Logf("orvshell: told dispatcher SID {} is executing: status {}", sid, *told);
    } else {
      Logf("orvshell: could not tell dispatcher: {}", told.error().message());
    }
  }

  int64_t generations = RunGenerations(b.RunSeconds, b.FinishFile, status);

  if (b.CrashWithoutResults) {
    Log("orvshell: crashing without results (CrashWithoutResults)");
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // core_pattern may hand a core to the host
    std::abort();
  }
  int exit_status = 0;
  if (b.FatalError) {
    // The marker and the message go out bare: the daemon reports the line
    // after the marker as the error text.
    std::string lines = std::string(kFatalMarker) + "\n" + b.FatalMessage + "\n";
    (void)velk::WriteAll(STDOUT_FILENO, lines);
    exit_status = 1;
  } else if (auto err = sa::WriteResults(sid, generations, b.ResultBytes); !err.ok()) {
    Logf("orvshell: write results: {}", err.message());
    exit_status = 1;
  } else {
    Logf("orvshell: wrote finrep.csv ({} bytes) and simstats.csv", b.ResultBytes);
  }
  // Results are complete before the port closes: the daemon starts
  // archiving as soon as a poll is refused.
  if (listener.joinable()) {
    server.stop();
    listener.join();
  }
  Logf("orvshell: SID {} done, exit status {}", sid, exit_status);
  return exit_status;
}
