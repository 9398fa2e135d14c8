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
// "json" part names the file, and its first "file" part is saved in /tmp
// (see openConfigTarget) and shown: a text file is echoed to the terminal
// with its control characters made visible (terminalSafe), a package
// (a name ending in ".gz") is reported by path and size. Further "file"
// parts are skipped. The file is written under a staging name and moved over
// the target only once its part has ended, so a reply that breaks off leaves
// an older copy byte for byte and removes the partial one. A log line names
// the file once it is in place. A JSON reply whose Status is not "success"
// prints "Error: Response status: <Status>" and its Message. Every failure
// is printed, on a line of its own; nothing is fatal.
void handleGetConfig(const App& app, const CmdData& cmd, const std::string& id);
// handleGetConfig saving into `dir` instead of /tmp.
void handleGetConfigIn(const App& app, const CmdData& cmd, const std::string& id,
                       const std::string& dir);

// Where a fetched configuration file goes.
struct ConfigTarget {
  Fd fd;                // open for writing: the staging file, or `path` itself
  std::string path;     // full path of the file once it is complete
  std::string staging;  // where it is written until then; empty: written at `path`
  bool temporary;       // true for a fresh "temp-config-<digits>" file
};

// Opens the file for a configuration named `simulation_filename` in `dir`.
// The name is reduced to its last path element; `dir`/<element> is used
// when nothing is there, or when what is there is a regular file owned by
// this user with a single link (checked with fstat on a descriptor that
// neither follows a link nor opens the file for reading or writing). The
// content is then written to a new staging file in `dir` (0600, or the old
// file's permission bits) for commitConfigTarget to rename into place.
// Otherwise (no usable name; a link, directory, FIFO or device; another
// user's file; a hard-linked one) a new file "temp-config-" followed by
// random decimal digits is created exclusively in `dir` with permissions
// 0600 and written directly. Error only when no file can be created (the
// cause of the last attempt).
Result<ConfigTarget> openConfigTarget(const std::string& dir, std::string_view simulation_filename);

// Closes the target and moves the staging file into place. Errors: the
// close or rename failure; the staging file is removed then.
Error commitConfigTarget(ConfigTarget& target);
// Closes the target and removes what was written (the staging file, or the
// fresh temporary file); an older file at the path stays as it was.
void discardConfigTarget(ConfigTarget& target);

}  // namespace velk::vkc
