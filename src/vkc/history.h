// The shell's command history file: plain text, one entered line per line.
//
// Opening loads the last `limit` non-blank lines and, when the file holds
// more lines than that, rewrites it with just those (through a temporary
// file renamed into place, so a crash never leaves it cut short). Each entered
// line is appended at once, except a blank one, one equal to the entry just
// before it and one longer than kHistoryLineLimit bytes (such lines are
// dropped when loading, too). Once the file holds more than `limit` lines
// it is trimmed to the entries again, so it stays bounded while a session
// runs. Typed commands can hold credentials (dispatcher URLs): the file is
// the user's alone, created with permissions 0600, and an existing file is
// set to 0600 on the next write. Not thread-safe; the shell is its only user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velk::vkc {

inline constexpr size_t kHistoryLimit = 500;
inline constexpr size_t kHistoryLineLimit = 4096;

class History {
 public:
  // Creates `path` when missing and loads it. Errors: opening, reading or
  // rewriting the file, with the errno kind of the failing call.
  static Result<History> Open(std::string path, size_t limit = kHistoryLimit);

  // Entries, oldest first; at most `limit`.
  const std::vector<std::string>& entries() const { return entries_; }

  // Records `line`: false (and nothing written) for a blank line or a repeat
  // of the last entry; true once appended to the file; an error when the
  // append fails (the entry is still kept in memory).
  Result<bool> Add(std::string_view line);

 private:
  History(std::string path, size_t limit) : path_(std::move(path)), limit_(limit) {}

  std::string path_;
  size_t limit_;
  size_t file_lines_ = 0;  // lines in the file, as far as this session knows
  std::vector<std::string> entries_;
};

}  // namespace velk::vkc
