// Small file-system helpers of the stand-in programs.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace velk::standin {

// Writes `lines`, each followed by a line break, to `path` (created 0666
// before umask, or truncated). Errors read "open <path>: ..." or
// "write <path>: ...".
Error WriteLines(const std::string& path, const std::vector<std::string>& lines);

// The folder that holds the running program, from /proc/self/exe.
Result<std::string> ExecutableDir();

}  // namespace velk::standin
