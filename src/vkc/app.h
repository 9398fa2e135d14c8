// The client's process state and the context every command receives.
//
// One `App` and one `CmdData` exist per process. main() fills both at start;
// afterwards only the running command touches them (the client runs one
// command at a time), so neither needs a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/http_client.h"

namespace velk::vkc {

// Built-in base URL of the local vexd control API.
inline constexpr char kDefaultVexdURL[] = "http://localhost:8251/";
// Base URL of a dispatcher on this machine (the local and "dispatcher local"
// commands).
inline constexpr char kLocalDispatcherHost[] = "http://localhost:8250";

// Every command ends: the time limits of the client's requests.
// A small JSON command (list, done, err, sid, delete, priority, redo, status,
// pause, resume) must be answered in whole within this time.
inline constexpr std::chrono::seconds kCommandDeadline{60};
// The daemon's install and CSV refresh work while the request waits; they
// get this long, and no stall limit.
inline constexpr std::chrono::minutes kMaintenanceDeadline{60};
// Each worker's metrics port must answer the workers command in whole
// within this time; all are asked at once.
inline constexpr std::chrono::seconds kWorkerDeadline{2};

struct App {
  std::string action;          // the action option; empty selects the shell
  std::string DispatcherURL;   // DispatcherHost joined with "command"
  std::string DispatcherHost;  // base URL of the dispatcher
  std::string cwd;             // working directory at start
  bool version = false;        // the v option
  std::string VexdURL;         // base URL of the vexd control API
  // The metrics ports ("host:port") of the pool's workers, for the workers
  // command: the Workers setting.
  std::vector<std::string> Workers;
  // The workers option: a file of such addresses that replaces Workers.
  std::string workers_file;
  // The json option: add, list, done, err, sid, status and workers print JSON.
  bool json = false;
  // Set by a command whose JSON document could not be printed (its messages
  // went to standard error); one-shot mode then ends with exit status 1.
  bool json_failed = false;
  // True once the running command has been interrupted (Ctrl-C in the
  // shell); requests then give up. Empty outside the shell.
  std::function<bool()> cancelled;
  // kCommandDeadline, shortened by tests.
  std::chrono::milliseconds command_deadline{kCommandDeadline};
  // kWorkerDeadline, shortened by tests.
  std::chrono::milliseconds worker_deadline{kWorkerDeadline};
};

// Limits for a small JSON command: connect within 10 s, the whole reply
// within app.command_deadline; cancelled with app.cancelled.
HttpLimits commandLimits(const App& app);
// Limits for the daemon's long-running routes (kMaintenanceDeadline).
HttpLimits maintenanceLimits(const App& app);
// Limits for a transfer of a file (an upload, the get-config stream): no
// total, but aborted after 5 minutes without a byte moving.
HttpLimits transferLimits(const App& app);

struct CmdData {
  std::string Username;  // account name, sent with every dispatcher command
  int64_t SID = 0;       // the sid option; delete and redo store their ID here
};

// Built-in base URL of the dispatcher: the build's dispatcher host on port
// 8250 with the path "/".
std::string DefaultDispatcherHost();

// The process's working directory, or "unknown" when it cannot be
// determined.
std::string getCurrentDirectory();

}  // namespace velk::vkc
