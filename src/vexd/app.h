// The daemon's settings and state as one process-wide record, while the
// modules move to receiving them by reference.
#pragma once

#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {

struct App {
  DaemonSettings settings;
  DaemonState state;
};

extern App app;

}  // namespace velk::vexd
