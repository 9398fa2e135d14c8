// Terminal presentation of the client: colour, terminal width, the framed
// box and the start-up banner of the interactive shell.
//
// The render functions return the exact text and never touch the terminal;
// the print functions write that text to standard output. Single-threaded
// like the rest of the client.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::vkc {

struct App;

// Turns a text into coloured text (or leaves it plain).
using Colorizer = std::function<std::string(std::string_view)>;

inline constexpr int kBlue = 34;
inline constexpr int kCyan = 36;

// Whether colour may be used: not when NO_COLOR is set to a non-empty value,
// not when TERM is "dumb", not when standard output is not a terminal.
// `no_color` and `term` are the variables' values, nullptr when unset.
bool colorAllowed(const char* no_color, const char* term, bool stdout_is_terminal);
// colorAllowed() for this process's environment and standard output.
bool colorEnabled();

// A colorizer that wraps its text in ESC[<code>m ... ESC[0m when `enabled`,
// and returns it unchanged otherwise.
Colorizer makeColor(int code, bool enabled);

// `text` without colour escape sequences: every ESC '[' followed by digits
// and semicolons and one ASCII letter is removed.
std::string stripAnsi(std::string_view text);

// Column count of the terminal on standard output, or 90 when it cannot be
// determined (output to a file or pipe).
int terminalWidth();

// The lines in a light-lined box sized for a terminal of `terminal_width`
// columns: as wide as the widest line plus 5 when that fits within the
// terminal less 4, otherwise the terminal less 4, and never narrower than an
// inner width of 80. Wider lines are not cut.
std::string renderBox(const std::vector<std::string>& lines, const Colorizer& borderColor,
                      const Colorizer& contentColor, int terminal_width);
// Prints renderBox() for the current terminal.
void printBox(const std::vector<std::string>& lines, const Colorizer& borderColor,
              const Colorizer& contentColor);

// One horizontal rule of a box-drawn table with columns of `widths`
// characters: `left`, the columns' lines joined by `tee`, `right`, a line
// break. ("┌", "┬", "┐") is the top, ("├", "┼", "┤") under the titles,
// ("└", "┴", "┘") the foot.
std::string tableRule(std::span<const int> widths, const char* left, const char* tee,
                      const char* right);
// Appends `text` and blanks up to `count` characters (a longer text stays
// whole).
void appendPadded(std::string& out, std::string_view text, size_t count);
// Appends the decimal digits of `value` (a '-' first when negative).
void appendInteger(std::string& out, int64_t value);

// The 14 lines of the start-up banner: the block letters, the version,
// `dispatcher_url` and `working_dir`, and the hint for help and history.
std::vector<std::string> startupBannerLines(std::string_view dispatcher_url,
                                            std::string_view working_dir);
// Prints the banner in a box, blue frame and cyan lines when colour is on,
// with app.DispatcherURL and the current working directory.
void printStartupMessage(const App& app);

}  // namespace velk::vkc
