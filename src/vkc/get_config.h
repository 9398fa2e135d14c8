// The get-config command: fetches a job's configuration file from the
// dispatcher, shows it and saves it in /tmp.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"
#include "vkc/app.h"

namespace velk::vkc {

// Asks the dispatcher for the configuration file of job `id` (GetConfig,
// sent as a bare JSON body) and streams the reply: a multipart reply's
// "json" part names the file, and each "file" part is shown on the terminal
// and written, chunk by chunk as it arrives, to /tmp/<name> (see
// openConfigTarget), followed by a log line naming the file. A JSON reply
// whose Status is not "success" prints "Error: Response status: <Status>"
// and its Message. Every failure is printed; nothing is fatal.
void handleGetConfig(const App& app, const CmdData& cmd, const std::string& id);

// Where a fetched configuration file goes.
struct ConfigTarget {
  Fd fd;             // open for writing
  std::string path;  // full path of the file
  bool temporary;    // true for a fresh "temp-config-<digits>" file
};

// Opens the file for a configuration named `simulation_filename` in `dir`:
// `dir`/<last path element of the name>, created or truncated with
// permissions 0666 before the umask. The name is never followed through a
// symbolic link, and only a regular file is written: when the name is empty
// or unusable, or the file is a link, a directory, a FIFO or a device, or
// cannot be opened, a new file "temp-config-" followed by random decimal
// digits is created exclusively in `dir` with permissions 0600. Error only
// when that fails too (the cause of the last attempt).
Result<ConfigTarget> openConfigTarget(const std::string& dir, std::string_view simulation_filename);

}  // namespace velk::vkc
