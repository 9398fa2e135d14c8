// The results archive of a simulation: its name inside the simulation's
// directory and the files of that directory it holds. The archive itself is
// written by TarGzWriter (common/archive.h); ending decides when.
//
// Thread rules: safe to call concurrently; reads the directory only.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace velk::vexd {

// The name of a simulation's results archive inside its directory.
inline constexpr char kResultsArchiveName[] = "results.tar.gz";

// The members of a simulation's results archive: the regular files directly
// in `dir` (symbolic links and sub-folders are left out) whose names match
// "*.json5", then "*.csv", then "*.log", then "*.tar.gz", each group in
// byte order of the names. An earlier "results.tar.gz" is left out, so a
// rebuilt archive never holds its predecessor. Names are bare (no folder
// part). Errors of opening or reading `dir` are returned (ENOENT for a
// missing directory).
Result<std::vector<std::string>> ResultsArchiveMembers(const std::string& dir);

}  // namespace velk::vexd
