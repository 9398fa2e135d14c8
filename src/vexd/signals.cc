/*
 * Turns the first SIGINT or SIGTERM into a stop request on the process cancellation, by blocking
 * both signals and taking them synchronously on one task.
 */
#include "vexd/signals.h"

#include <pthread.h>
#include <signal.h>

namespace velk::vexd {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::jthread StartSignalTask(std::stop_source cancel) {
  // The captured stop_source copy shares its stop state with the caller's.
  return std::jthread([cancel]() mutable {
    sigset_t set = TerminationSignals();
    int sig = 0;
    // sigwait returns nonzero on failure, so the wait repeats until a signal is actually taken.
    while (sigwait(&set, &sig) != 0) {
    }
    cancel.request_stop();
  });
}

}  // namespace velk::vexd
