#include "vexd/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/flags.h"
#include "common/host.h"
#include "common/logger.h"
#include "common/rfc3339.h"
#include "common/url.h"
#include "common/version.h"
#include "vexd/booking.h"
#include "vexd/booking_loop.h"
#include "vexd/clock.h"
#include "vexd/config.h"
#include "vexd/control_api.h"
#include "vexd/launch.h"
#include "vexd/market_data.h"
#include "vexd/metrics.h"
#include "vexd/metrics_server.h"
#include "vexd/monitor.h"
#include "vexd/orvix_update.h"
#include "vexd/recovery.h"
#include "vexd/service_notify.h"
#include "vexd/settings.h"
#include "vexd/signals.h"
#include "vexd/state.h"

namespace velk::vexd {
namespace {

// Options: -D, -v (also --version), -p. Returns -1 to go on, else the exit
// status. The usage goes to standard output when asked for (-h, --help, exit
// 0) and to standard error after a bad command line or a stray argument
// (exit 2): the daemon takes no arguments besides its options.
int readCommandLineArgs(int argc, char** argv, DaemonSettings& settings, DaemonState& state) {
  settings.HexASCIIDbg = false;
  bool version = false;
  bool paused = false;
  FlagSet flags("vexd");
  flags.Bool("D", &settings.HexASCIIDbg, "Turn on debug mode");
  flags.Bool("v", &version, "Print the program version string");
  flags.Bool("version", &version, "Print the program version string (same as -v)");
  flags.Bool("p", &paused, "When present, start vexd in paused mode (don't book any simulations)");
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ostringstream said;
  ParseResult parsed = flags.Parse(args, said);
  if (parsed.outcome == ParseOutcome::kHelp) {
    std::cout << said.str() << std::flush;
    return 0;
  }
  if (parsed.outcome == ParseOutcome::kError) {
    std::cerr << said.str() << std::flush;
    return 2;
  }
  if (!parsed.args.empty()) {
    std::cerr << "vexd: unexpected argument " << parsed.args.front() << "\n"
              << flags.Usage() << std::flush;
    return 2;
  }
  if (version) {
    std::printf("Velk Vexd version: %s\n", Version().c_str());
    return 0;
  }
  state.Paused = paused;
  return -1;
}

// The last address that is not the loopback wins.
void takeNetworkAddress(VexdConfig& cfg) {
  auto addrs = GetNetworkInfo();
  if (!addrs.ok()) Fatalf("Failed to get network info: {}", addrs.error().message());
  for (const auto& a : *addrs) {
    if (a.IPAddress.find("127.0.0.1") == std::string::npos) cfg.VexdURL = a.IPAddress;
  }
}

[[noreturn]] void exitOrderly(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  CloseLog();
  // Monitor tasks and released simulators go on by themselves; nothing of
  // them is torn down here, so end without running static destructors.
  _exit(status);
}

}  // namespace

Result<DispatcherEndpoints> DispatcherEndpointsFor(const std::string& dispatcher_url) {
  auto url = ParseUrl(dispatcher_url);
  if (!url.ok()) return url.error();
  Url normal = Normalize(*url);
  DispatcherEndpoints out;
  out.base = normal.String();
  Url command = normal;
  command.path = JoinURLPath(url->path, "command");
  out.command = command.String();
  return out;
}

namespace {

// The version line, then the separator that starts each run in the log, the
// start time. Until the log file is open, lines go to standard error.
void openLog(DaemonSettings& settings) {
  auto home = GetExecutableDir();
  if (!home.ok()) Fatalf("Failed to get executable directory: {}", home.error().message());
  settings.vexdHomeDir = *home;
  if (Error err = OpenLogFile(settings.vexdHomeDir + "/vexd.log"); !err.ok()) {
    Fatalf("Failed to open log file: {}", err.message());
  }
  Log("\n\n" + std::string(74, '-') + "\n");
  Logf("vexd version: {}\n", Version());
  settings.DtStart = Now();
  Logf("Initiated: {}\n", FormatRfc3339Seconds(settings.DtStart));
}

void loadConfiguration(DaemonSettings& settings) {
  if (Error err =
          loadConfig(settings.vexdHomeDir + "/vexdconf.json5", settings.cfg, settings.machineId);
      !err.ok()) {
    std::printf("Failed to load configuration: %s\n", err.message().c_str());
    std::fflush(stdout);
    Logf("Failed to load configuration: {}\n", err.message());
    Fatal("Shutting down. Please put vexdconf.json5 in the same directory as vexd\n");
  }
  if (settings.cfg.StatusPollSeconds > 0) {
    settings.monitor.pollInterval = std::chrono::seconds(settings.cfg.StatusPollSeconds);
  }
}

// The launcher runs inside the job's folder and the updater downloads into
// the base folder, so every path they are given must be absolute: the
// setting is taken against the working directory once, before any use.
void resolveSimulationsDir(DaemonSettings& settings) {
  std::error_code cwd_ec;
  std::string cwd = std::filesystem::current_path(cwd_ec).string();
  if (cwd_ec) Fatalf("Failed to get working directory: {}", cwd_ec.message());
  ResolveSimulationsDir(settings.cfg, cwd);
}

void identifyMachine(DaemonSettings& settings) {
  takeNetworkAddress(settings.cfg);
  Log("\n" + std::string(65, '-') + "\n");
  Logf("vexd version: {}\n", Version());
  Logf("vexd network address: {}\n", settings.cfg.VexdURL);
}

// The dispatcher endpoints are worked out with the rest of the settings, so
// nothing changes them once a task runs; the outcome is logged (and a bad
// DispatcherURL ends the daemon) once the control API listens, where the
// operator expects those lines.
Result<DispatcherEndpoints> resolveDispatcherEndpoint(DaemonSettings& settings) {
  auto endpoints = DispatcherEndpointsFor(settings.cfg.DispatcherURL);
  if (endpoints.ok()) {
    settings.cfg.DispatcherURL = endpoints->base;
    settings.cfg.FQDispatcherURL = endpoints->command;
  }
  return endpoints;
}

// Without a usable command endpoint the daemon can do nothing, so a bad
// DispatcherURL ends it.
void logDispatcherEndpoint(const Result<DispatcherEndpoints>& endpoints) {
  if (!endpoints.ok()) {
    Logf("ERROR: failed to parse dispatcher base URL: {}", endpoints.error().message());
    Fatal("Shutting down: vexdconf.json5 needs a valid DispatcherURL");
  }
  Logf("FQDispatcherURL: {}\n", endpoints->command);
}

// The maintenance jobs that a booking attempt and the control API ask for.
void wireMaintenance(DaemonSettings& settings, DaemonState& state) {
  const DaemonSettings& built = settings;
  settings.checkAndUpdateOrvix = [&built, &state](bool force) {
    return CheckAndUpdateOrvixHook(built, state, force);
  };
  settings.downloadFileList = [&built, &state] { return DownloadFileList(built, state); };
}

void readSimulatorVersion(const DaemonSettings& settings, DaemonState& state) {
  auto sim_version = GetSimulatorVersion(settings);
  if (!sim_version.ok()) {
    Fatalf("Failed to get simulator version: {}", sim_version.error().message());
  }
  state.SetSimulatorVersion(*sim_version);
  Logf("Simulator version: {}\n", *sim_version);
}

// The run list is still empty here, so a newer simulator release is
// installed at once, before anything else runs.
void updateSimulator(const DaemonSettings& settings, DaemonState& state) {
  // Packages are downloaded into the base directory, so it must exist
  // before the first update on a fresh machine.
  {
    std::error_code ec;
    std::filesystem::create_directories(settings.cfg.VexdSimulationsDir, ec);
    if (ec) {
      Fatalf("Failed to create {} directory: {}", settings.cfg.VexdSimulationsDir,
             Error::Sys(ec.value(), "mkdir", settings.cfg.VexdSimulationsDir).message());
    }
  }
  if (Error err = CheckAndUpdateOrvix(settings, state, false); !err.ok()) {
    Fatalf("Failed to check for updates: {}", err.message());
  }
}

void createSimulationsRoot(const DaemonSettings& settings) {
  std::string sims_dir = settings.SimulationsRoot();
  std::error_code ec;
  std::filesystem::create_directories(sims_dir, ec);
  if (ec) {
    Fatalf("Failed to create {} directory: {}", sims_dir,
           Error::Sys(ec.value(), "mkdir", sims_dir).message());
  }
}

void logBookingMode(const DaemonState& state) {
  if (state.Paused) {
    Log("Starting in paused mode. Will not book or recover simulations until pause is "
        "removed.\n");
  } else {
    Log("Started in normal mode. Will book simulations as they become available.\n");
  }
}

// The signal task, then the daily market-data task. Neither is joined (the
// signal task's work is over after the first SIGINT or SIGTERM; the daily
// task ends when the cancellation trips, or is cut off mid-refresh): the
// daemon ends with _exit, which waits for no thread.
void startBackgroundTasks(const DaemonSettings& settings, DaemonState& state) {
  StartSignalTask(state.cancel).detach();
  std::thread([&settings, &state] { DownloadDaily(settings, state); }).detach();
}

// Simulators outlive the daemon: take up what an earlier run left behind
// before booking anything new. Ready for the service manager once every job
// has been looked at; Rebooks that then wait for a free slot keep giving
// signs of life.
void recoverSimulations(const DaemonSettings& settings, DaemonState& state) {
  RecoveryHooks hooks;
  hooks.decided = [&] {
    Log("RebuildSimulatorList: every reported job has been looked at\n");
    NotifyReady(settings, state);
  };
  hooks.waiting = [&] { NotifyAlive(settings, state); };
  if (Error err = RebuildSimulatorList(settings, state, hooks); !err.ok()) {
    Fatalf("Failed to rebuild simulator list: {}", err.message());
  }
  Log("Finished RebuildSimulatorList\n");
}

// One attempt right away (it does not touch DtLastBookReq), then the loop
// until the process cancellation trips.
void runBooking(const DaemonSettings& settings, DaemonState& state) {
  if (mayBookNow(settings, state)) {
    if (Error err = BookingAttempt(settings, state); !err.ok()) {
      Logf("Failed to book and run simulation: {}", err.message());
    }
  }
  BookingLoop(settings, state, state.cancel.get_token());
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  // Both live until the process ends: the daemon ends with _exit (below or
  // in a fatal error), never by returning once a task has started, so every
  // task may hold on to them.
  DaemonSettings settings;
  DaemonState state;
  if (int status = readCommandLineArgs(argc, argv, settings, state); status >= 0) return status;
  settings.HTTPHdrsDbg = settings.HexASCIIDbg;

  // Before any thread exists (the reverse lookups of identifyMachine start
  // some), so every thread inherits the blocked mask and a SIGTERM waits for
  // the signal task instead of killing the process half-way.
  BlockTerminationSignals();
  // The settings, complete before any other task starts; constant after.
  openLog(settings);
  loadConfiguration(settings);
  resolveSimulationsDir(settings);
  identifyMachine(settings);
  Result<DispatcherEndpoints> endpoints = resolveDispatcherEndpoint(settings);
  wireMaintenance(settings, state);
  const DaemonSettings& built = settings;

  readSimulatorVersion(built, state);
  updateSimulator(built, state);
  // The cancellation (state.cancel) exists from here on, so it is there
  // before the first control request can arrive.
  std::unique_ptr<ControlListener> control = StartControlListener(built, state);
  std::unique_ptr<MetricsServer> metrics_server = StartMetricsServer(
      built.cfg.MetricsAddress, [&built, &state] { return metrics::Exposition(built, state); });
  logDispatcherEndpoint(endpoints);
  createSimulationsRoot(built);
  logBookingMode(state);
  startBackgroundTasks(built, state);
  // A stop during the splay leaves nothing half-done: nothing was asked yet.
  if (WaitBookingSplay(built, state, RealClock())) {
    recoverSimulations(built, state);
    runBooking(built, state);
  }

  NotifyStopping(state);
  // A scrape under way gets its whole answer before the process ends.
  if (metrics_server) metrics_server->Stop();
  Log("Shutting down gracefully...\n");
  exitOrderly(0);
}

}  // namespace velk::vexd
