// The program's one logger.
//
// Each call writes one whole line: local "YYYY/MM/DD HH:MM:SS", a blank, the
// text, and a line break when the text lacks one. Lines go to standard error
// until SetLogFd() points the logger at another descriptor (the daemon's log
// file). Safe for concurrent use: each line is written with a single write()
// under a lock, so lines never interleave.
//
// Control characters other than line feed and tab never reach the log as
// they are: Log() writes them as escapes (\r, \x1b, ...), so no text can
// move the cursor or rewrite a line on a terminal that shows the log. Text
// that comes from outside the program (a peer's message, a reply body, a
// file name) goes through LogSafe() first, which escapes line feeds too, so
// it cannot start a line of its own that looks like one of ours.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "common/error.h"

namespace velk {

void Log(std::string_view text);

// `text` with every control character (bytes 0x00-0x1f and 0x7f, line feed
// and tab included) written as an escape: \n, \r, \t, \xHH. Other bytes,
// those of UTF-8 sequences included, stay as they are.
std::string LogSafe(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Logs `text` and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view text);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Opens `path` for appending (created 0666 before umask, close-on-exec) and
// sends every later line there. The file stays open until CloseLog().
Error OpenLogFile(const std::string& path);
// Sends every later line to `fd`, which the caller keeps open (tests).
void SetLogFd(int fd);
// Closes a file opened by OpenLogFile and goes back to standard error.
void CloseLog();

// The line prefix for `when` (seconds since the epoch), in local time:
// "2024/10/21 16:21:40 ".
std::string LogPrefix(long long when);

}  // namespace velk
