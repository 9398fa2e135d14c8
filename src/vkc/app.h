// The client's process state and the context every command receives.
//
// One `App` and one `CmdData` exist per process. main() fills both at start;
// afterwards only the running command touches them (the client runs one
// command at a time), so neither needs a lock.
#pragma once

#include <cstdint>
#include <string>

namespace velk::vkc {

// Built-in base URL of the local vexd control API.
inline constexpr char kDefaultVexdURL[] = "http://localhost:8251/";
// Base URL of a dispatcher on this machine (the local and "dispatcher local"
// commands).
inline constexpr char kLocalDispatcherHost[] = "http://localhost:8250";

struct App {
  std::string action;          // the action option; empty selects the shell
  std::string DispatcherURL;   // DispatcherHost joined with "command"
  std::string DispatcherHost;  // base URL of the dispatcher
  std::string cwd;             // working directory at start
  bool version = false;        // the v option
  std::string VexdURL;         // base URL of the vexd control API
  bool json = false;           // the json option: list, done, err, sid and status print JSON
};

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
