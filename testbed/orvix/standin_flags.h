// Command-line options of the stand-in programs.
//
// Options are single-dash names that each take a value, written
// "-name value" or "-name=value"; "-h" asks for the usage text. Every
// argument must be an option. Plain values, no shared state.
#pragma once

#include <map>
#include <string>
#include <string_view>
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

// A program's view of the above: with -h prints `usage` to standard output
// and exits 0; on an error ends through UsageExit. Returns the values.
std::map<std::string, std::string> ParseFlagsOrExit(int argc, char** argv,
                                                    const std::vector<std::string>& names,
                                                    std::string_view program,
                                                    std::string_view usage);

// Prints "<program>: <why>" and `usage` to standard error and exits 2.
[[noreturn]] void UsageExit(std::string_view program, std::string_view why, std::string_view usage);

}  // namespace velk::standin
