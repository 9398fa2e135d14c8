/*
 * Parses command-line options into caller-owned variables. Bool, String and Int64 register a Flag
 * holding a typed pointer, Parse walks the arguments up to the first non-option or "--", and Set
 * converts each value by its target's type. Errors and help print to the given stream with the
 * name-sorted usage text, and ParseOrExit turns the outcome into exit status 0 for help and 2 for
 * errors, returning the leftover arguments otherwise.
 */
#include "common/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace velk {
namespace {

Error BadValue(std::string_view value, std::string_view name, std::string_view why) {
  return Error(EINVAL, fmt::format("invalid value \"{}\" for option -{}: {}", value, name, why));
}

// true/false in any letter case, and the short forms 1/0 and t/f.
bool ParseBool(std::string_view text, bool* out) {
  std::string lower(text);
  // OR-ing 0x20 lowers ASCII letters, so "TRUE" and "tRuE" match; the digits already have that bit
  // set.
  for (char& c : lower) c = static_cast<char>(c | 0x20);
  if (lower == "true" || lower == "t" || lower == "1") {
    *out = true;
  } else if (lower == "false" || lower == "f" || lower == "0") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Define(Flag flag) {
  // A name defined twice is a programming error, so it aborts instead of returning an error.
  if (Find(flag.name) != nullptr) {
    std::fprintf(stderr, "%s: option -%s defined twice\n", program_.c_str(), flag.name.c_str());
    std::abort();
  }
  flags_.push_back(std::move(flag));
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  Define({std::move(name), target, std::move(usage)});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  Define({std::move(name), target, std::move(usage)});
}

void FlagSet::Int64(std::string name, int64_t* target, std::string usage) {
  Define({std::move(name), target, std::move(usage)});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

Error FlagSet::Set(const Flag& flag, std::string_view value) const {
  if (auto* b = std::get_if<bool*>(&flag.target)) {
    bool parsed;
    if (!ParseBool(value, &parsed)) return BadValue(value, flag.name, "not a boolean");
    **b = parsed;
  } else if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
  } else {
    std::string_view digits = value;
    // The '+' is stripped by hand, and a '-' right after it is refused below, so "+-5" fails while
    // "+5" gives 5.
    const bool plus = digits.starts_with('+');  // from_chars takes '-' only
    if (plus) digits.remove_prefix(1);
    int64_t parsed;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // Range is tested before the end check, so "99999999999999999999" reports out of range rather
    // than not a decimal integer.
    if (ec == std::errc::result_out_of_range) return BadValue(value, flag.name, "out of range");
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        (plus && digits.starts_with('-'))) {
      return BadValue(value, flag.name, "not a decimal integer");
    }
    *std::get<int64_t*>(flag.target) = parsed;
  }
  return Error();
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) const {
  ParseResult result;
  // Prints the message and usage, records the error and returns the result by value, so each
  // failing branch can return it directly.
  const auto fail = [&](Error error) {
    err << program_ << ": " << error.message() << "\n" << Usage();
    result.outcome = ParseOutcome::kError;
    result.error = std::move(error);
    return result;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with '-' ends the options and is kept with the
    // remaining arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    // One or two dashes are taken alike, so "-n=3" and "--n=3" mean the same.
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Error(EINVAL, "bad option syntax: " + arg));
    }
    std::string_view value;
    const size_t eq = name.find('=');
    const bool has_value = eq != std::string_view::npos;
    if (has_value) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // -h and -help show usage only when no flag of that name is defined.
      if (name == "h" || name == "help") {
        err << Usage();
        result.outcome = ParseOutcome::kHelp;
        return result;
      }
      return fail(Error(EINVAL, fmt::format("unknown option -{}", name)));
    }
    if (!has_value) {
      if (std::holds_alternative<bool*>(flag->target)) {
        // A bool flag without "=value" means true; turning it off needs "-flag=false".
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];  // taken as the value even when it starts with '-'
      } else {
        return fail(Error(EINVAL, fmt::format("option -{} needs a value", name)));
      }
    }
    if (Error error = Set(*flag, value); !error.ok()) return fail(std::move(error));
  }
  // i is already past "--" when one was seen, so the separator is not returned.
  result.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* flag : sorted) {
    out += "  -" + flag->name;
    if (std::holds_alternative<std::string*>(flag->target)) out += " string";
    if (std::holds_alternative<int64_t*>(flag->target)) out += " int";
    out += "\n        ";
    // Each newline in the usage text gets the eight-space indent after it, so multi-line usage
    // lines up.
    for (char c : flag->usage) {
      out += c;
      if (c == '\n') out += "        ";
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, char** argv) const {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult result = Parse(args, std::cerr);
  std::cerr.flush();
  if (result.outcome == ParseOutcome::kHelp) std::exit(0);
  if (result.outcome == ParseOutcome::kError) std::exit(2);
  return std::move(result.args);
}

}  // namespace velk
