/*
 * Terminal presentation helpers. They decide whether output may be coloured, wrap text in SGR
 * colour codes, strip such codes so text can be measured, and draw frames sized to the terminal.
 * The start-up banner goes through colorEnabled and makeColor, then startupBannerLines, then
 * printBox, whose renderBox measures each line by display width without its escapes. tableRule,
 * appendPadded and appendInteger build table text whose widths are counted in characters.
 */
#include "vkc/ui.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text_width.h"
#include "common/version.h"
#include "vkc/app.h"

namespace velk::vkc {
namespace {

// VKC in block letters with a double-line shadow on the right and lower
// edges; every row is 25 columns wide (V 9, K 8, C 8).
constexpr const char* kLetters[] = {
    "██╗   ██╗██╗  ██╗ ██████╗",  //
    "██║   ██║██║ ██╔╝██╔════╝",  //
    "██║   ██║█████╔╝ ██║     ",  //
    "╚██╗ ██╔╝██╔═██╗ ██║     ",  //
    " ╚████╔╝ ██║  ██╗╚██████╗",  //
    "  ╚═══╝  ╚═╝  ╚═╝ ╚═════╝",  //
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Any non-empty NO_COLOR disables colour first, then TERM=dumb does; only after those does the
// terminal test decide. An empty NO_COLOR does not disable colour.
bool colorAllowed(const char* no_color, const char* term, bool stdout_is_terminal) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return stdout_is_terminal;
}

bool colorEnabled() {
  return colorAllowed(std::getenv("NO_COLOR"), std::getenv("TERM"), ::isatty(STDOUT_FILENO) == 1);
}

// A disabled colorizer still returns the text unchanged, so callers make the same call either way;
// code 31 wraps "x" as ESC[31m, x, then ESC[0m.
Colorizer makeColor(int code, bool enabled) {
  if (!enabled) return [](std::string_view text) { return std::string(text); };
  return [code](std::string_view text) {
    return "\x1b[" + std::to_string(code) + "m" + std::string(text) + "\x1b[0m";
  };
}

// Removes sequences of ESC, "[", digits or semicolons, and one final letter. An ESC "[" that does
// not end in a letter is kept byte for byte, as is a lone ESC.
std::string stripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';'))
        ++j;
      if (j < text.size() &&
          ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
        i = j + 1;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// Falls back to 90 columns when standard output gives no window size or reports a width of zero.
int terminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 90;
  return ws.ws_col;
}

std::string renderBox(const std::vector<std::string>& lines, const Colorizer& borderColor,
                      const Colorizer& contentColor, int terminal_width) {
  int content_width = 0;
  for (const std::string& line : lines)
    content_width = std::max(content_width, static_cast<int>(DisplayWidth(stripAnsi(line))));

  // With a 120-column terminal and 40-wide content, inner starts at 116, drops to 45 and is raised
  // to 80 by the floor, so inner is never below 80. A line wider than inner gets no blanks and
  // pushes its right border out.
  int inner = terminal_width - 4;
  if (content_width < inner) inner = content_width + 5;
  inner = std::max(inner, 80);

  // The rules are inner + 2 wide to cover the blank on each side of the content, so each frame
  // line is inner + 4 columns.
  std::string out = borderColor("┌" + repeat("─", inner + 2) + "┐") + "\n";
  for (const std::string& line : lines) {
    int plain = static_cast<int>(DisplayWidth(stripAnsi(line)));
    int blanks = inner - plain;
    // A line that arrives with escapes of its own measures differently with
    // them; one extra blank keeps its frame in line with the others.
    if (static_cast<int>(DisplayWidth(line)) != plain) ++blanks;
    blanks = std::max(blanks, 0);
    out += borderColor("│") + " " + contentColor(line) + std::string(blanks, ' ') + " " +
           borderColor("│") + "\n";
  }
  out += borderColor("└" + repeat("─", inner + 2) + "┘") + "\n";
  return out;
}

void printBox(const std::vector<std::string>& lines, const Colorizer& borderColor,
              const Colorizer& contentColor) {
  std::string box = renderBox(lines, borderColor, contentColor, terminalWidth());
  std::fwrite(box.data(), 1, box.size(), stdout);
  std::fflush(stdout);
}

// The empty entries become blank padding rows inside the box; every text row is indented by three
// blanks.
std::vector<std::string> startupBannerLines(std::string_view dispatcher_url,
                                            std::string_view working_dir) {
  std::vector<std::string> lines;
  lines.emplace_back();
  for (const char* row : kLetters) lines.push_back(std::string("   ") + row);
  lines.emplace_back();
  lines.push_back("   Version " + VersionMajorMinor() + " | " + VersionInfo().BuildID);
  lines.push_back("   Dispatcher: " + std::string(dispatcher_url));
  lines.push_back("   Working Dir: " + std::string(working_dir));
  lines.emplace_back();
  lines.push_back("   Type 'help' for commands | ↑↓ arrows for command history");
  lines.emplace_back();
  return lines;
}

void printStartupMessage(const App& app) {
  bool color = colorEnabled();
  // The banner shows the directory returned by getCurrentDirectory at this moment, not app.cwd.
  printBox(startupBannerLines(app.DispatcherURL, getCurrentDirectory()), makeColor(kBlue, color),
           makeColor(kCyan, color));
}

// Widths count "─" characters: widths {3, 5} with "├", "┼" and "┤" give ├───┼─────┤ and a line
// break. An empty span gives left and right alone.
std::string tableRule(std::span<const int> widths, const char* left, const char* tee,
                      const char* right) {
  std::string line = left;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) line += tee;
    for (int j = 0; j < widths[i]; ++j) line += "─";
  }
  return line + right + "\n";
}

// Fills by code points through CharCount, so multibyte text is padded by characters, not bytes.
// Text already at or over count is appended unchanged.
void appendPadded(std::string& out, std::string_view text, size_t count) {
  out += text;
  const size_t have = CharCount(text);
  if (have < count) out.append(count - have, ' ');
}

// 24 bytes hold any int64_t in decimal, the longest, -9223372036854775808, being 20 characters, so
// to_chars does not run out of room.
void appendInteger(std::string& out, int64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace velk::vkc
