#include "vexd/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <filesystem>
#include <string>

#include "common/flags.h"
#include "common/host.h"
#include "common/logger.h"
#include "common/rfc3339.h"
#include "common/url.h"
#include "common/version.h"
#include "vexd/app.h"
#include "vexd/booking.h"
#include "vexd/booking_loop.h"
#include "vexd/config.h"
#include "vexd/launch.h"
#include "vexd/signals.h"

namespace velk::vexd {
namespace {

// Options: -D, -v, -p. Returns -1 to go on, else the exit status.
int readCommandLineArgs(int argc, char** argv) {
  app.HexASCIIDbg = false;
  app.version = false;
  bool paused = false;
  FlagSet flags("vexd");
  flags.Bool("D", &app.HexASCIIDbg, "Turn on debug mode");
  flags.Bool("v", &app.version, "Print the program version string");
  flags.Bool("p", &paused, "When present, start vexd in paused mode (don't book any simulations)");
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = flags.Parse(args, std::cerr);
  if (parsed.outcome == ParseOutcome::kHelp) return 0;
  if (parsed.outcome == ParseOutcome::kError) return 2;
  app.Paused = paused;
  return -1;
}

// Step 11: the last address that is not the loopback wins.
void takeNetworkAddress() {
  auto addrs = GetNetworkInfo();
  if (!addrs.ok()) Fatalf("Failed to get network info: {}", addrs.error().message());
  for (const auto& a : *addrs) {
    if (a.IPAddress.find("127.0.0.1") == std::string::npos) app.cfg.VexdURL = a.IPAddress;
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

int RunDaemon(int argc, char** argv) {
  // Step 1 and 2.
  app.listenPort = 8251;
  app.Paused = false;
  if (int status = readCommandLineArgs(argc, argv); status >= 0) return status;
  app.HTTPHdrsDbg = app.HexASCIIDbg;

  // Step 3.
  if (app.version) {
    std::printf("Velk Vexd version: %s\n", Version().c_str());
    return 0;
  }

  // Steps 4 and 5: until the log file is open, lines go to standard error.
  auto home = GetExecutableDir();
  if (!home.ok()) Fatalf("Failed to get executable directory: {}", home.error().message());
  app.vexdHomeDir = *home;
  if (Error err = OpenLogFile(app.vexdHomeDir + "/vexd.log"); !err.ok()) {
    Fatalf("Failed to open log file: {}", err.message());
  }

  // Steps 6 to 9.
  Log("\n\n" + std::string(74, '-') + "\n");
  Logf("vexd version: {}\n", Version());
  app.DtStart = Now();
  Logf("Initiated: {}\n", FormatRfc3339Seconds(app.DtStart));

  // Step 10.
  if (Error err = loadConfig(app.vexdHomeDir + "/vexdconf.json5", app.cfg); !err.ok()) {
    std::printf("Failed to load configuration: %s\n", err.message().c_str());
    std::fflush(stdout);
    Logf("Failed to load configuration: {}\n", err.message());
    Fatal("Shutting down. Please put vexdconf.json5 in the same directory as vexd\n");
  }

  // Steps 11 and 12.
  takeNetworkAddress();
  Log("\n" + std::string(65, '-') + "\n");
  Logf("vexd version: {}\n", Version());
  Logf("vexd network address: {}\n", app.cfg.VexdURL);

  // Step 13.
  auto sim_version = GetSimulatorVersion();
  if (!sim_version.ok()) {
    Fatalf("Failed to get simulator version: {}", sim_version.error().message());
  }
  app.SetSimulatorVersion(*sim_version);
  Logf("Simulator version: {}\n", *sim_version);

  // Step 14, the start-up simulator update check, joins here with the updater.

  // Step 15: the cancellation (app.cancel) exists from here on; the control
  // API listener starts here.
  BlockTerminationSignals();

  // Step 16.
  auto endpoints = DispatcherEndpointsFor(app.cfg.DispatcherURL);
  if (!endpoints.ok()) {
    Logf("ERROR: failed to parse dispatcher base URL: {}", endpoints.error().message());
    Fatal("Shutting down: vexdconf.json5 needs a valid DispatcherURL");
  }
  app.cfg.DispatcherURL = endpoints->base;
  app.cfg.FQDispatcherURL = endpoints->command;
  Logf("FQDispatcherURL: {}\n", app.cfg.FQDispatcherURL);

  // Step 17.
  std::string sims_dir = SimulationsRoot();
  {
    std::error_code ec;
    std::filesystem::create_directories(sims_dir, ec);
    if (ec) Fatalf("Failed to create {} directory: {}", sims_dir, Error::Sys(ec.value(), "mkdir", sims_dir).message());
  }

  // Step 18.
  if (app.Paused) {
    Log("Starting in paused mode. Will not book or recover simulations until pause is "
        "removed.\n");
  } else {
    Log("Started in normal mode. Will book simulations as they become available.\n");
  }

  // Step 19: the signal task; the daily market-data task joins here.
  std::jthread signal_task = StartSignalTask(app.cancel);

  // Step 20, the start-up recovery, joins here.

  // Step 21: the first attempt; it does not touch DtLastBookReq.
  if (isAvailable()) {
    if (Error err = bookAndRunSimulation("Book", 0); !err.ok()) {
      Logf("Failed to book and run simulation: {}", err.message());
    }
  }

  // Step 22 and shutdown.
  BookingLoop(app.cancel.get_token());
  Log("Shutting down gracefully...\n");
  exitOrderly(0);
}

}  // namespace velk::vexd
