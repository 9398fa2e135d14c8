/*
 * Splits a typed line into words at Unicode white space, matches the lower-cased first word
 * against each row's aliases, and calls the matching row's handler with the remaining words. The
 * help listing and the one-shot line are built from the same rows, so they agree on which commands
 * exist.
 */
#include "vkc/command_table.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "vkc/decimal.h"

namespace velk::vkc {
namespace {

std::vector<std::string> splitAliases(std::string_view command) {
  std::vector<std::string> aliases;
  size_t start = 0;
  for (;;) {
    size_t bar = command.find('|', start);
    // When no bar remains, bar - start asks substr for more than is left, and substr takes just
    // the rest: "a|add" gives "a", then "add".
    aliases.emplace_back(command.substr(start, bar - start));
    if (bar == std::string_view::npos) return aliases;
    start = bar + 1;
  }
}

bool hasAlias(const DCommand& row, std::string_view word) {
  for (const std::string& alias : splitAliases(row.Command))
    if (alias == word) return true;
  return false;
}

// White space as Unicode defines it, the separators users can type or paste.
bool isSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Aliases and numbers are ASCII, so lowering ASCII letters decides every
// match that Unicode case folding could.
std::string asciiLower(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  size_t pos = 0;
  while (pos < line.size()) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data() + pos),
                         static_cast<utf8proc_ssize_t>(line.size() - pos), &cp);
    // A byte that is not valid UTF-8 (n not positive) is taken alone and kept inside the current
    // word, so bad input never splits a word or stalls the loop.
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    if (n > 0 && isSpace(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(line.substr(pos, len));
    }
    pos += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

CommandTable::CommandTable(std::vector<DCommand> rows) : commands_(std::move(rows)) {}

void CommandTable::handleCmd(std::string_view line, CmdData& cmd) const {
  std::vector<std::string> words = splitWords(line);
  if (words.empty()) return;
  std::string first = asciiLower(words[0]);
  for (const DCommand& row : commands_) {
    if (!hasAlias(row, first)) continue;
    // Only the first word is lower-cased; arguments reach the handler with their case intact. The
    // first row with the alias decides even when the count is wrong, so a later row with the same
    // alias is never tried.
    if (words.size() == static_cast<size_t>(row.ArgCount) + 1) {
      if (row.Handler) {
        row.Handler(cmd, Args(words.begin() + 1, words.end()));
      } else {
        handleHelp();
      }
    } else {
      std::printf("%s requires %d argument(s).\n", row.Command.c_str(), row.ArgCount);
    }
    return;
  }
  if (parseInt64(first).ok()) {
    for (const DCommand& row : commands_) {
      if (!hasAlias(row, "sid") || !row.Handler) continue;
      // Only the number is passed and any words after it are dropped, so "42 x" runs the sid row
      // as "42". A sign stays in the text, as in "+42".
      row.Handler(cmd, Args{first});
      return;
    }
  }
  std::printf("Unknown command. Type 'help' for a list of commands.\n");
}

void CommandTable::handleHelp() const {
  std::string text = renderHelp(commands_);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string CommandTable::oneShotLine(std::string_view action, std::string_view file, int64_t sid,
                                      bool json) const {
  bool known = std::any_of(commands_.begin(), commands_.end(),
                           [&](const DCommand& row) { return hasAlias(row, action); });
  if (!known) return "";
  std::string line(action);
  if (action == "add") line += " " + std::string(file);
  // Arguments follow only the exact words add, delete and sid; an action given as another alias of
  // those rows gets none.
  if (action == "delete" || (json && action == "sid")) line += " " + std::to_string(sid);
  return line;
}

std::string renderHelp(const std::vector<DCommand>& commands) {
  std::vector<std::string> lists;
  size_t width = 0;
  for (const DCommand& row : commands) {
    std::string list;
    for (const std::string& alias : splitAliases(row.Command)) {
      if (!list.empty()) list += ", ";
      list += alias;
    }
    width = std::max(width, list.size());
    lists.push_back(std::move(list));
  }
  width += 4;
  std::string out = "Available commands:\n";
  for (size_t i = 0; i < commands.size(); ++i) {
    out += lists[i];
    // With lists "a, add" (6 characters) and "gc, get-config, getconfig" (25), width is 29, so the
    // first line gets 23 spaces and every " : " starts at column 29.
    out.append(width - lists[i].size(), ' ');
    out += " : " + commands[i].Help + "\n";
  }
  return out;
}

}  // namespace velk::vkc
