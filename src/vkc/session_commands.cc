#include "vkc/session_commands.h"

#include <cstdio>
#include <cstdlib>

#include "common/version.h"

namespace velk::vkc {

void handleInfo(const App& app) {
  std::printf("       VKC version: %s\n", Version().c_str());
  std::printf("dispatcher address: %s\n", app.DispatcherHost.c_str());
  std::printf("      vexd address: %s\n", app.VexdURL.c_str());
}

void handleExit() {
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace velk::vkc
