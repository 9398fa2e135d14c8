/*
 * Prints the client's version and addresses, ends the process, and points the client at a new
 * dispatcher by joining the given base with the "command" path.
 */
#include "vkc/session_commands.h"

#include <cstdio>
#include <cstdlib>

#include "common/url.h"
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

void setDispatcherURL(App& app, std::string_view base) {
  if (base.empty()) return;
  std::string host = base == "local" ? kLocalDispatcherHost : std::string(base);
  Result<std::string> url = JoinURL(host, "command");
  if (!url) {
    std::printf("Error joining dispatcher URL: %s\n", url.error().message().c_str());
    return;
  }
  // The host is stored only after the join succeeds, so a base that fails to join leaves both
  // DispatcherHost and DispatcherURL as they were.
  app.DispatcherHost = host;
  app.DispatcherURL = *url;
  std::printf("Dispatcher URL set to: %s\n", app.DispatcherURL.c_str());
}

void handleLocal(App& app) { setDispatcherURL(app, "local"); }

}  // namespace velk::vkc
