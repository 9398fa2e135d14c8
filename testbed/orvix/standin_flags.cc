#include "testbed/orvix/standin_flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velk::standin {

Result<ParsedFlags> ParseStandinFlags(int argc, char** argv,
                                      const std::vector<std::string>& names) {
  ParsedFlags out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" or any word without a dash is rejected, so positional arguments are never
    // accepted.
    if (arg.size() < 2 || arg[0] != '-') {
      return Error(EINVAL, "unexpected argument: " + arg);
    }
    std::string name = arg.substr(1);
    // Help is only recorded, so the arguments after it are still checked and can still fail.
    if (name == "h" || name == "help") {
      out.help = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    // "-SID=7" splits into name SID and value 7; "-db=" gives an empty value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return Error(EINVAL, "flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i + 1 >= argc) return Error(EINVAL, "flag needs an argument: -" + name);
      // The next argument becomes the value even if it starts with a dash: "-c -SID" sets c to
      // "-SID".
      value = argv[++i];
    }
    // A repeated option keeps its last value.
    out.values[name] = value;
  }
  return out;
}

std::map<std::string, std::string> ParseFlagsOrExit(int argc, char** argv,
                                                    const std::vector<std::string>& names,
                                                    std::string_view program,
                                                    std::string_view usage) {
  auto flags = ParseStandinFlags(argc, argv, names);
  if (!flags) UsageExit(program, flags.error().message(), usage);
  if (flags->help) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::exit(0);
  }
  return std::move(flags->values);
}

void UsageExit(std::string_view program, std::string_view why, std::string_view usage) {
  std::fprintf(stderr, "%.*s: %.*s\n%.*s", static_cast<int>(program.size()), program.data(),
               static_cast<int>(why.size()), why.data(), static_cast<int>(usage.size()),
               usage.data());
  std::exit(2);
}

}  // namespace velk::standin
