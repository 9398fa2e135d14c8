// Command-line options of the stand-in programs.
//
// Options are single-dash names that each take a value, written
// "-name value" or "-name=value"; "-h" asks for the usage text. Every
// argument must be an option. Plain values, no shared state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace velk::standin {

struct ParsedFlags {
  bool help = false;                          // -h or -help was given
  std::map<std::string, std::string> values;  // option name (no dash) -> value
};

// Parses argv[1..argc) against `names`. EINVAL for an unknown option, a
// missing value or an argument that is not an option; the message names it.
Result<ParsedFlags> ParseStandinFlags(int argc, char** argv, const std::vector<std::string>& names);

}  // namespace velk::standin
