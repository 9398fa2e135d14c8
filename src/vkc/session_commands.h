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

}  // namespace velk::vkc
