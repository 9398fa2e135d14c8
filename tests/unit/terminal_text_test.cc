/*
 * Tests that terminalSafe replaces each control byte or character (C0, DEL, or C1 either as
 * two-byte UTF-8 or as a lone byte) with one U+FFFD, so character counts stay the same. It also
 * checks that LineBreaks::kKeep leaves line breaks and tabs alone, and that TerminalSafeStream
 * gives the same output however its input is cut. The remaining tests check that queue listings,
 * status views and refused HTTP replies built from hostile job fields pass through it. hasControl
 * is an independent byte-level check that the rendered outputs are judged by.
 */
#include "common/terminal_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/http_helpers.h"
#include "common/protocol.h"
#include "common/text_width.h"
#include "stdout_capture.h"
#include "test_peer.h"
#include "vkc/queue_listing.h"
#include "vkc/status_view.h"

namespace velk::vkc {
namespace {

// UTF-8 encoding of U+FFFD, the replacement character that every expected output is built from.
const std::string kFFFD = "\xEF\xBF\xBD";

// True when `text` holds a byte that a terminal could take as (part of) a
// control sequence: C0, DEL, or the UTF-8 form of a C1 character.
bool hasControl(std::string_view text, bool allow_line_breaks) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // Even with line breaks allowed, only LF and tab pass, so any CR left in rendered text still
    // counts as a control.
    if (allow_line_breaks && (b == '\n' || b == '\t')) continue;
    if (b < 0x20 || b == 0x7F) return true;
    // A 0xC2 lead byte followed by any byte below 0xA0 encodes U+0080..U+009F. For example,
    // "\xC2\x9B" is U+009B. An ASCII byte after 0xC2 is flagged too.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      return true;
    // A byte from 0x80 to 0x9F counts only at the start or after an ASCII byte. After a lead byte
    // it is a continuation byte: the 0x97 in "日" (E6 97 A5) is not flagged.
    if (b >= 0x80 && b < 0xA0 && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80))
      return true;  // a lone C1 byte
  }
  return false;
}

TEST(TerminalSafe, ReplacesEachControlCharacterByOneStandIn) {
  // The C1 literals are split ("\xC2\x9B" "2J") because a hex escape would otherwise swallow the
  // following '2'. In the default mode LF, tab and CR are all replaced. U+00A0 (C2 A0) is just
  // past the C1 range and stays.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"evil \x1b]0;owned\x07 \x1b[2J name",
       "evil " + kFFFD + "]0;owned" + kFFFD + " " + kFFFD + "[2J name"},
      {"bob \x1b[31m", "bob " + kFFFD + "[31m"},
      {"csi \xC2\x9B"
       "2J",
       "csi " + kFFFD + "2J"},                        // U+009B, C1 CSI
      {"lone \x9b byte", "lone " + kFFFD + " byte"},  // not UTF-8 at all
      {"del\x7f nul" + std::string(1, '\0'), "del" + kFFFD + " nul" + kFFFD},
      {"line\nbreak\ttab\r", "line" + kFFFD + "break" + kFFFD + "tab" + kFFFD},
      {"grüße 日本 \xC2\xA0nbsp", "grüße 日本 \xC2\xA0nbsp"},  // printable non-ASCII stays
  };
  for (const auto& c : cases) {
    std::string got = terminalSafe(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_FALSE(hasControl(got, false)) << c.in;
    EXPECT_EQ(CharCount(got), CharCount(c.in)) << c.in;
  }
}

TEST(TerminalSafe, MultiLineTextKeepsItsLines) {
  // In kKeep mode the CR LF pair, the LF and the tab survive, but the CR standing alone before 'c'
  // is replaced like the ESC.
  EXPECT_EQ(terminalSafe("a\r\n\tb\rc\x1b", LineBreaks::kKeep), "a\r\n\tb" + kFFFD + "c" + kFFFD);
}

TEST(TerminalSafeStream, JudgesSplitCharactersWhole) {
  const std::string text = "ä\xC2\x9B\r\nx\x1b日\r";
  std::string whole = terminalSafe(text, LineBreaks::kKeep);
  // Cuts land at every byte, including inside ä, inside C2 9B, inside 日 and between CR and LF.
  // Output matches the whole-text result only if a partial character or a trailing CR is judged
  // together with the bytes that follow, with Finish giving out what is still held.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    TerminalSafeStream stream;
    std::string got = stream.Feed(text.substr(0, cut));
    got += stream.Feed(text.substr(cut));
    got += stream.Finish();
    EXPECT_EQ(got, whole) << "cut at " << cut;
  }
}

// A job as a new user could submit it, listed and viewed by everyone.
QueueItem hostileJob() {
  QueueItem item;
  item.SID = 7;
  item.Name = "evil \x1b]0;owned\x07 \x1b[2J name";
  item.Username = "bob \x1b[31m";
  // Split for the same reason as in the cases above: "2J" would otherwise continue the hex escape.
  item.File =
      "x\xC2\x9B"
      "2J.json5";
  item.MachineID = "m\x1b[1m";
  item.Description = "d\x1b[H\x07";
  return item;
}

TEST(TerminalSafe, ListingShowsNoControlsAndKeepsItsColumns) {
  // The second row, from an empty QueueItem, gives a plain row to compare column widths against.
  std::vector<ListingRow> rows = {listingRow(hostileJob(), true), listingRow(QueueItem{}, true)};
  std::string table = renderQueueTable(rows, "Estimate");
  EXPECT_FALSE(hasControl(table, true));
  size_t width = 0;
  for (size_t start = 0; start < table.size();) {
    size_t end = table.find('\n', start);
    std::string_view line(table.data() + start, end - start);
    if (width == 0) width = DisplayWidth(line);
    EXPECT_EQ(DisplayWidth(line), width) << line;
    start = end + 1;
  }
}

TEST(TerminalSafe, StatusViewShowsNoControls) {
  std::string view = renderSimulationStatus(hostileJob());
  EXPECT_FALSE(hasControl(view, true));
  // The replacement leaves the text around each control in place.
  EXPECT_NE(view.find("evil " + kFFFD + "]0;owned"), std::string::npos);
}

TEST(TerminalSafe, ARefusedReplysStatusLineIsShownSafely) {
  // The reason phrase of the status line carries ESC and BEL bytes.
  velk::testing::RawPeer peer("HTTP/1.1 500 Bad \x1b]0;owned\x07\r\nContent-Length: 0\r\n\r\n");
  velk::testing::StdoutCapture capture;
  std::optional<std::string> body = SendRequestBody(peer.URL("/command"), "{}");
  std::string out = capture.Finish();
  EXPECT_FALSE(body.has_value());
  // On a non-OK status SendRequestBody yields no body and prints the status line with each control
  // replaced.
  EXPECT_EQ(out, "Received non-OK HTTP status: 500 Bad " + kFFFD + "]0;owned" + kFFFD + "\n");
}

}  // namespace
}  // namespace velk::vkc
