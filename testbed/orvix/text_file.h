// Writing small text files whole.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace velk::standin {

// Writes `lines`, each followed by a line break, to `path` (created 0666
// before umask, or truncated). Errors read "open <path>: ..." or
// "write <path>: ...".
Error WriteLines(const std::string& path, const std::vector<std::string>& lines);

}  // namespace velk::standin
