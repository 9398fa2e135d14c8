/*
 * Tests the console helpers: whether colour is allowed (from NO_COLOR, TERM and whether output is
 * a terminal), the colour wrapper, removal of escape sequences, the startup banner lines, and
 * renderBox. renderBox frames lines with a frame of at least 84 columns that grows with long
 * lines, measuring content by display columns. kPlain turns colour off so expected boxes are plain
 * text. repeat, splitLines and row80 build the expected frames.
 */
#include "vkc/ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text_width.h"
#include "common/version.h"

namespace velk::vkc {
namespace {

const Colorizer kPlain = makeColor(0, false);

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Assumes the text ends in '\n', as every rendered box here does; each line is returned without
// it.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Any non-empty NO_COLOR value, even "0", turns colour off. TERM must equal "dumb" exactly, so
// "Dumb" keeps colour. An unset TERM keeps it too, and a non-terminal output always turns it off.
TEST(ColorAllowed, OffForNoColorDumbTermOrNoTerminal) {
  struct Case {
    const char* no_color;
    const char* term;
    bool tty;
    bool want;
  } const cases[] = {
      {nullptr, "xterm-256color", true, true},
      {"", "xterm", true, true},  // set but empty does not count
      {"1", "xterm", true, false},
      {"0", "xterm", true, false},
      {nullptr, "dumb", true, false},
      {nullptr, "Dumb", true, true},
      {nullptr, nullptr, true, true},
      {nullptr, "xterm", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(colorAllowed(c.no_color, c.term, c.tty), c.want)
        << (c.no_color ? c.no_color : "unset") << " " << (c.term ? c.term : "unset") << " "
        << c.tty;
}

TEST(MakeColor, WrapsInEscapesOnlyWhenEnabled) {
  EXPECT_EQ(makeColor(kBlue, true)("┌─┐"), "\x1b[34m┌─┐\x1b[0m");
  // The reset sequence follows even when the text is empty.
  EXPECT_EQ(makeColor(kCyan, true)(""), "\x1b[36m\x1b[0m");
  EXPECT_EQ(makeColor(kBlue, false)("┌─┐"), "┌─┐");
}

// The removed sequences are ESC '[' then digits and ';' then a final letter such as m, J or H. An
// unfinished sequence, or one with ':', stays. In "\x1b[\x1b[0m" only the second ESC starts a
// match.
TEST(StripAnsi, RemovesColourSequencesOnly) {
  struct Case {
    std::string in, want;
  } const cases[] = {
      {"plain", "plain"},        {"\x1b[36mcyan\x1b[0m", "cyan"}, {"\x1b[1;31;40mX\x1b[m", "X"},
      {"\x1b[2J\x1b[H", ""},     {"a\x1b[12", "a\x1b[12"},    // unfinished: kept
      {"\x1b[3;m", ""},          {"\x1b[3:4m", "\x1b[3:4m"},  // ':' is not part of the pattern
      {"\x1b[\x1b[0m", "\x1b["},                              // first ESC does not start a match
      {"\x1bX[0m", "\x1bX[0m"},  {"日本\x1b[0m語", "日本語"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripAnsi(c.in), c.want) << c.in;
}

// One content row of an 80-wide box: `text` takes `columns` columns.
std::string row80(const std::string& text, int columns) {
  // `columns` is the display width of `text` and may differ from its byte count: the letter rows
  // take 28 columns but many more bytes.
  return "│ " + text + std::string(80 - columns, ' ') + " │\n";
}

TEST(RenderBox, BannerIs84ColumnsOnWideAndNarrowTerminals) {
  std::vector<std::string> lines = startupBannerLines("http://d:8250/command", "/home/u");
  // 14 lines: blank, six letter rows, blank, version, dispatcher, working directory, blank, help
  // line, blank.
  ASSERT_EQ(lines.size(), 14u);
  const std::string version_line =
      "   Version " + VersionMajorMinor() + " | " + VersionInfo().BuildID;
  const std::string want =
      "┌" + repeat("─", 82) + "┐\n" +  //
      row80("", 0) +                   //
      row80("   ██╗   ██╗██╗  ██╗ ██████╗", 28) + row80("   ██║   ██║██║ ██╔╝██╔════╝", 28) +
      row80("   ██║   ██║█████╔╝ ██║     ", 28) + row80("   ╚██╗ ██╔╝██╔═██╗ ██║     ", 28) +
      row80("    ╚████╔╝ ██║  ██╗╚██████╗", 28) + row80("     ╚═══╝  ╚═╝  ╚═╝ ╚═════╝", 28) +  //
      row80("", 0) +                                                                           //
      row80(version_line, static_cast<int>(version_line.size())) +
      row80("   Dispatcher: http://d:8250/command", 36) + row80("   Working Dir: /home/u", 23) +  //
      row80("", 0) + row80("   Type 'help' for commands | ↑↓ arrows for command history", 59) +
      row80("", 0) +  //
      "└" + repeat("─", 82) + "┘\n";
  EXPECT_EQ(renderBox(lines, kPlain, kPlain, 200), want);
  // A narrower terminal does not shrink the box: at 80 and 90 columns it stays 84 wide, like at
  // 200.
  EXPECT_EQ(renderBox(lines, kPlain, kPlain, 80), want);
  EXPECT_EQ(renderBox(lines, kPlain, kPlain, 90), want);
}

TEST(StartupBanner, LetterRowsAre28CharactersOfBlocksAndShadow) {
  std::vector<std::string> lines = startupBannerLines("u", "d");
  const std::string allowed[] = {"█", "╗", "╔", "═", "║", "╝", "╚", " "};
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(CharCount(lines[i]), 28u) << i;
    EXPECT_EQ(lines[i].substr(0, 3), "   ") << i;
    // Steps one whole character at a time via FirstChars, so each multi-byte glyph is compared as
    // a unit against the allowed set.
    for (size_t pos = 0; pos < lines[i].size();) {
      std::string ch(FirstChars(std::string_view(lines[i]).substr(pos), 1));
      EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), ch), std::end(allowed))
          << "row " << i << " has " << ch;
      pos += ch.size();
    }
  }
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[9], "   Dispatcher: u");
  EXPECT_EQ(lines[10], "   Working Dir: d");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(CharCount(lines[12]), 59u);
  EXPECT_EQ(lines[13], "");
}

TEST(RenderBox, GrowsWithLongLinesUpToTheTerminal) {
  std::string dir = "/" + std::string(99, 'w');  // 100 characters
  std::vector<std::string> lines = startupBannerLines("http://d/command", dir);
  // "   Working Dir: " is 16 characters, plus the 100-character directory, giving 116.
  ASSERT_EQ(lines[10].size(), 116u);
  std::vector<std::string> rows = splitLines(renderBox(lines, kPlain, kPlain, 200));
  ASSERT_EQ(rows.size(), 16u);
  for (const std::string& row : rows) EXPECT_EQ(DisplayWidth(row), 125u) << row;  // inner 121
  // The 116-character line gets five blanks after it, giving the 121-column inner width.
  EXPECT_EQ(rows[11], "│ " + lines[10] + std::string(5, ' ') + " │");

  // On a 100-column terminal the inner width stops at 96: the long line is
  // not cut and pushes its frame out.
  rows = splitLines(renderBox(lines, kPlain, kPlain, 100));
  // At 100 columns the frame is the full terminal width, 100 columns. The long row keeps its whole
  // text and runs out to 120.
  EXPECT_EQ(DisplayWidth(rows[0]), 100u);
  EXPECT_EQ(rows[11], "│ " + lines[10] + " │");
  EXPECT_EQ(DisplayWidth(rows[12]), 100u);
}

TEST(RenderBox, MeasuresDisplayColumnsAndColoursFrameAndContent) {
  std::vector<std::string> lines = {"日本語", "ok"};
  std::string box = renderBox(lines, makeColor(kBlue, true), makeColor(kCyan, true), 200);
  std::vector<std::string> rows = splitLines(box);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "\x1b[34m┌" + repeat("─", 82) + "┐\x1b[0m");
  // 日本語 is three wide characters, six columns, so the padding is 80 - 6 = 74. The padding lies
  // outside the cyan escapes.
  EXPECT_EQ(rows[1],
            "\x1b[34m│\x1b[0m \x1b[36m日本語\x1b[0m" + std::string(74, ' ') + " \x1b[34m│\x1b[0m");
  EXPECT_EQ(rows[2],
            "\x1b[34m│\x1b[0m \x1b[36mok\x1b[0m" + std::string(78, ' ') + " \x1b[34m│\x1b[0m");
  EXPECT_EQ(rows[3], "\x1b[34m└" + repeat("─", 82) + "┘\x1b[0m");
  // Once escapes are stripped, every row is 84 columns, whatever colours were applied.
  for (const std::string& row : rows) EXPECT_EQ(DisplayWidth(stripAnsi(row)), 84u);
}

TEST(RenderBox, LineWithItsOwnEscapesGetsOneMoreBlank) {
  std::vector<std::string> rows =
      splitLines(renderBox({"\x1b[1mbold\x1b[0m"}, kPlain, kPlain, 200));
  ASSERT_EQ(rows.size(), 3u);
  // The four visible columns of "bold" would need 76 blanks; this line gets 77.
  EXPECT_EQ(rows[1], "│ \x1b[1mbold\x1b[0m" + std::string(77, ' ') + " │");
}

}  // namespace
}  // namespace velk::vkc
