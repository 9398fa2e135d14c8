// The parts of one orvshell stand-in run: its status record, the files it
// leaves in its working directory and its note to the dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "testbed/orvix/standin_behaviour.h"

namespace velk::standin {

// What the status endpoint reports. The constructor's values are fixed;
// CompletedGenerations is written by the run loop and read by the server's
// threads, so it is atomic.
class RunStatus {
 public:
  RunStatus(int64_t sid, std::string config_file, int64_t run_seconds);

  void SetCompletedGenerations(int64_t n) { completed_.store(n); }
  // The reply body: "SID" and every member of the simulator status record.
  std::string Json() const;

 private:
  const int64_t sid_;
  const std::string config_file_;
  const int64_t run_seconds_;
  const std::chrono::system_clock::time_point started_;
  std::atomic<int64_t> completed_{0};
};

// The process's open descriptors as "<fd> <target>" lines, in ascending
// order, without the descriptor used to read the list.
std::vector<std::string> ListOpenFds();

// Writes finrep.csv (exactly `result_bytes` bytes) and simstats.csv (the
// SID and the generations run) into the working directory.
Error WriteResults(int64_t sid, int64_t generations, int64_t result_bytes);

// POSTs {"SID":sid,"DtEstimate":estimate} to <dispatcher_url>/standin/executing.
// Returns the reply status, or the failure; connects within 2 s and gives up
// on a reply after 5 s.
Result<int> TellDispatcherExecuting(const std::string& dispatcher_url, int64_t sid,
                                    const std::string& estimate);

}  // namespace velk::standin
