// Commands that act on the client itself: info, exit, and the two that
// choose the dispatcher. All print to standard output.
#pragma once

#include <string_view>

#include "vkc/app.h"

namespace velk::vkc {

// Prints the version, the dispatcher base URL and the vexd URL.
void handleInfo(const App& app);

// Ends the process with exit status 0, output flushed.
[[noreturn]] void handleExit();

// Points the client at the dispatcher at `base` ("local" standing for
// http://localhost:8250) and prints the new command URL. A base that does
// not parse prints the error and changes nothing; an empty one is ignored.
void setDispatcherURL(App& app, std::string_view base);

// Points the client at the dispatcher on this machine.
void handleLocal(App& app);

}  // namespace velk::vkc
