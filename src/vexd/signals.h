// The signal task: SIGINT and SIGTERM trip the process cancellation.
//
// BlockTerminationSignals() must run on the main thread before any other
// thread starts, so that every thread inherits the blocked mask and the two
// signals are only ever taken by the signal task. They stay blocked after
// the first one, so a second SIGINT or SIGTERM does nothing.
#pragma once

#include <stop_token>
#include <thread>

namespace velk::vexd {

void BlockTerminationSignals();

// Starts the task: waits for the first SIGINT or SIGTERM, then requests
// `cancel`'s stop, and ends.
std::jthread StartSignalTask(std::stop_source cancel);

}  // namespace velk::vexd
