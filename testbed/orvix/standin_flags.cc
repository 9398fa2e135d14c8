#include "testbed/orvix/standin_flags.h"

#include <algorithm>

namespace velk::standin {

Result<ParsedFlags> ParseStandinFlags(int argc, char** argv,
                                      const std::vector<std::string>& names) {
  ParsedFlags out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      return Error(EINVAL, "unexpected argument: " + arg);
    }
    std::string name = arg.substr(1);
    if (name == "h" || name == "help") {
      out.help = true;
      continue;
    }
    std::string value;
    bool has_value = false;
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
      value = argv[++i];
    }
    out.values[name] = value;
  }
  return out;
}

}  // namespace velk::standin
