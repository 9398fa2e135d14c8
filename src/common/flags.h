// Command-line options of vexd and vkc.
//
// A FlagSet holds named options bound to the caller's variables. On the
// command line an option is written with one or two dashes: "-name value" or
// "-name=value" for text and integer options; a boolean option stands alone
// ("-D") or takes "=true"/"=false". Parsing stops at the first argument that
// is not an option ("-" alone counts as such) or after "--", and hands back
// the arguments from there on. "-h" and "-help" print the usage listing
// unless the program defines options of those names.
//
// Thread rules: define and parse on one thread (start-up). The targets belong
// to the caller and must outlive the FlagSet's last Parse.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace velk {

enum class ParseOutcome {
  kOk,    // options read; `args` holds the rest
  kHelp,  // -h or -help: the usage listing was printed
  kError  // a bad command line: an error line and the usage listing were printed
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::vector<std::string> args;  // the arguments after the options (kOk only)
  Error error;                    // kError only: kind EINVAL, the text of the error line
};

class FlagSet {
 public:
  // `program` names the program in the usage listing and in error lines.
  explicit FlagSet(std::string program);

  // Define an option. The target's value at parse time is the default; it is
  // written only when the option is given with a valid value. `usage` is the
  // help text. Defining a name twice is a programming error and aborts.
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);
  void Int64(std::string name, int64_t* target, std::string usage);  // decimal, optional sign

  // Parses `args` (the arguments after the program name).
  // kOk: targets written for the options given; `args` is what follows them.
  // kHelp: Usage() was written to `err`.
  // kError: "<program>: <what>" and Usage() were written to `err`, where what
  // is one of "unknown option -<name>", "option -<name> needs a value",
  // "invalid value \"<v>\" for option -<name>: <why>", "bad option syntax:
  // <arg>". Options before the bad one keep the values they were given.
  ParseResult Parse(const std::vector<std::string>& args, std::ostream& err) const;

  // The usage listing: "Usage of <program>:" and one entry per option, sorted
  // by name, each "  -<name>[ <type>]" with the help text on the next line.
  std::string Usage() const;

  // Parses argv[1..argc) as Parse does, with standard error as `err`. Returns
  // the remaining arguments; ends the process with status 0 after -h and with
  // status 2 after a bad command line.
  std::vector<std::string> ParseOrExit(int argc, char** argv) const;

 private:
  struct Flag {
    std::string name;
    std::variant<bool*, std::string*, int64_t*> target;
    std::string usage;
  };

  void Define(Flag flag);
  const Flag* Find(std::string_view name) const;
  Error Set(const Flag& flag, std::string_view value) const;

  std::string program_;
  std::vector<Flag> flags_;  // in definition order
};

}  // namespace velk
