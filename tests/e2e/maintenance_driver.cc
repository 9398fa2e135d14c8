// vexd_maintenance_driver: runs the daemon's maintenance operations the way
// its control requests do ("/InstallOrvix" calls CheckAndUpdateOrvix(true),
// "/SyncCSVData" calls DownloadFileList), so scenarios can drive them
// against the maker's server stand-in inside their namespaces.
//
//   vexd_maintenance_driver -conf FILE -log FILE ACTION...
//     install          CheckAndUpdateOrvix(false)
//     install-force    CheckAndUpdateOrvix(true)
//     sync             DownloadFileList()
//     busy             adds a simulation to the run list (SID 1)
//     together N       N forced installs and N refreshes, each on a thread of
//                      its own, all started at once
//
// Each action prints "<action>: ok" or "<action>: error: <text>"; at the
// end "pending=<true|false> version=<installed version> cwd=<working directory>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "vexd/config.h"
#include "vexd/launch.h"
#include "vexd/market_data.h"
#include "vexd/orvix_update.h"
#include "vexd/settings.h"
#include "vexd/state.h"

namespace vx = velk::vexd;

namespace {

void Report(const std::string& action, const velk::Error& err) {
  if (err.ok()) {
    std::printf("%s: ok\n", action.c_str());
  } else {
    std::printf("%s: error: %s\n", action.c_str(), err.message().c_str());
  }
  std::fflush(stdout);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: vexd_maintenance_driver -conf FILE -log FILE "
               "{install|install-force|sync|busy|together N}...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5 || args[0] != "-conf" || args[2] != "-log") Usage();
  if (velk::Error err = velk::OpenLogFile(args[3]); !err.ok()) velk::Fatal(err.message());
  vx::DaemonSettings settings;
  vx::DaemonState state;
  if (velk::Error err = vx::loadConfig(args[1], settings.cfg); !err.ok())
    velk::Fatal(err.message());
  auto version = vx::GetSimulatorVersion(settings);
  if (!version) velk::Fatal(version.error().message());
  state.SetSimulatorVersion(*version);

  for (size_t i = 4; i < args.size(); ++i) {
    const std::string& action = args[i];
    if (action == "install") {
      Report(action, vx::CheckAndUpdateOrvix(settings, state, false));
    } else if (action == "install-force") {
      Report(action, vx::CheckAndUpdateOrvix(settings, state, true));
    } else if (action == "sync") {
      Report(action, vx::DownloadFileList(settings, state));
    } else if (action == "busy") {
      state.sims.Add(1, 0);
      Report(action, {});
    } else if (action == "together" && i + 1 < args.size()) {
      int n = std::atoi(args[++i].c_str());
      std::vector<std::thread> threads;
      for (int k = 0; k < n; ++k) {
        threads.emplace_back(
            [&] { Report("install-force", vx::CheckAndUpdateOrvix(settings, state, true)); });
        threads.emplace_back([&] { Report("sync", vx::DownloadFileList(settings, state)); });
      }
      for (auto& t : threads) t.join();
    } else {
      Usage();
    }
  }
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) std::snprintf(cwd, sizeof cwd, "(unknown)");
  std::printf("pending=%s version=%s cwd=%s\n", state.InstallationPending ? "true" : "false",
              state.GetSimulatorVersion().c_str(), cwd);
  velk::CloseLog();
  return 0;
}
