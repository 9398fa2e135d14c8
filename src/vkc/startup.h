// Start-up of the client: built-in defaults, the settings file, the options,
// the user's account, then one command (one-shot mode, chosen by -action) or
// the interactive shell.
#pragma once

#include <string_view>

#include "common/error.h"
#include "vkc/app.h"

namespace velk::vkc {

// Reads `baseFilename` in the user's home directory (HOME, else the
// account's) as one JSON5 value and decodes it onto `app`. Errors wrap their
// cause: "failed to get home directory: ...", "failed to open config file:
// ..." (kind ENOENT when the file does not exist), "failed to decode config:
// ...".
Error LoadHomeDirConfig(std::string_view baseFilename, App& app);

// The whole client: returns the exit status (or ends the process itself on
// a fatal error or the exit command). -h and --help print the usage on
// standard output and give 0; a bad command line prints it on standard
// error and gives 2.
int runClient(int argc, char** argv);

}  // namespace velk::vkc
