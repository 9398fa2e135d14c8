// Terminal-safe text: what a program shows on a terminal of text that comes
// from a peer (the client: job names, users, files, descriptions, machine
// ids, messages, a fetched configuration file, a reply's status line).
//
// Such text is written by whoever submitted a job or answered a request, so
// it must not reach the terminal as control sequences: every C0 control
// character, DEL, every C1 control character (U+0080 to U+009F) and every
// byte that is not valid UTF-8 is shown as U+FFFD. Each stand-in replaces
// exactly one character (an invalid byte counts as one), so character counts
// and column padding stay as they were, and the stand-in is one column wide.
// The JSON output mode never goes through here: JSON escapes these
// characters itself. Pure functions; TerminalSafeStream belongs to one
// thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace velk {

// The stand-in shown for a control character or a broken byte.
inline constexpr std::string_view kControlStandIn = "\xEF\xBF\xBD";  // U+FFFD

// How line structure is treated.
enum class LineBreaks {
  kReplace,  // a field of a table or one line of a message: nothing is kept
  kKeep,     // a multi-line text: line feed, tab and a CR before a line feed are kept
};

// `text` with its control characters and broken bytes replaced.
std::string terminalSafe(std::string_view text, LineBreaks breaks = LineBreaks::kReplace);

// terminalSafe(kKeep) over a text that arrives in chunks of any size: a
// character or a CR LF split between two chunks is judged whole.
class TerminalSafeStream {
 public:
  // The safe text of everything up to the last whole character of `chunk`.
  std::string Feed(std::string_view chunk);
  // What is still held back, once the text has ended.
  std::string Finish();

 private:
  std::string pending_;
};

}  // namespace velk
