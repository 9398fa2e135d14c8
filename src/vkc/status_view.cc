/*
 * Draws the 80-column status frame from fixed row builders. Each helper returns one finished line,
 * and renderSimulationStatus joins them top to bottom with heavy separators between sections.
 * Widths count characters through CharCount and PadToChars. The job's texts pass through
 * terminalSafe before they are padded, and both the tick boxes and the arrow are derived from the
 * numeric state code.
 */
#include "vkc/status_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "common/terminal_text.h"
#include "common/text_width.h"
#include "vkc/dates.h"
#include "vkc/queue_listing.h"

namespace velk::vkc {
namespace {

// Gives an empty string when n is zero or negative.
std::string repeat(std::string_view s, int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string renderBorder(std::string_view left, std::string_view middle, std::string_view right,
                         int width) {
  // A width of 80 gives 78 copies of middle between the corners; a width below 2 gives none.
  return std::string(left) + repeat(middle, width - 2) + std::string(right) + "\n";
}

std::string renderCenteredText(std::string_view text, int width) {
  int length = static_cast<int>(CharCount(text));
  // For "SIMULATION STATUS" (17 characters) in 80: gap = (80 - 17 - 2) / 2 = 30 and after = 80 -
  // 30 - 17 - 2 = 31, so the line is exactly 80 characters.
  int gap = std::max((width - length - 2) / 2, 0);
  int after = std::max(width - gap - length - 2, 0);
  return "┃" + std::string(static_cast<size_t>(gap), ' ') + std::string(text) +
         std::string(static_cast<size_t>(after), ' ') + "┃\n";
}

std::string renderTwoColumnRow(std::string_view left, std::string_view right) {
  // Each cell is fitted one character short of its padded width, so a blank always precedes the
  // next bar: 2 + 37 + 2 + 38 + 1 = 80.
  return "┃ " + PadToChars(truncateMiddle(left, 36), 37) + "┃ " +
         PadToChars(truncateMiddle(right, 37), 38) + "┃\n";
}

// 2 + 77 + 1 = 80 when the text fits; longer text is not cut.
std::string renderFullRow(std::string_view text) { return "┃ " + PadToChars(text, 77) + "┃\n"; }

std::string renderStatusBoxes(int64_t state) {
  static constexpr const char* kNames[] = {"Queued", "Booked", "Executing", "Finished", "Archived"};
  std::string line;
  for (int64_t i = 0; i < 5; ++i) {
    if (i > 0) line += "    ";
    // Each box is 4 characters plus a name filled to 8 (Executing keeps its 9), with 4 blanks
    // between boxes: 60 + 1 + 16 = 77, so the row is exactly 80.
    line += state >= i ? "[✓] " : "[ ] ";
    line += PadToChars(kNames[i], 8);
  }
  return renderFullRow(line);
}

std::string renderProgressArrow(int64_t state) {
  // Clamped before multiplying, so no code overflows the length.
  int64_t length = 15 * (std::clamp<int64_t>(state, -1, 4) + 1);
  return renderFullRow(repeat("═", length) + "▶" +
                       std::string(static_cast<size_t>(75 - length), ' '));
}

std::string renderTimeLine(std::string_view text) {
  // 78 blanks between the two bars keep the empty case at 80 columns.
  if (text.empty()) return "┃" + std::string(78, ' ') + "┃\n";
  return "┃" + std::string(47, ' ') + PadToChars(text, 17) + "┃\n";
}

std::string renderSimulationStatus(const QueueItem& item) {
  const std::string heavy = renderBorder("┣", "━", "┫", 80);
  std::string time_text;
  // " Estimate: " has a leading blank, so both labels are 11 characters and the dates start in the
  // same column.
  if (item.State == kStateExecuting && item.DtEstimate.Valid) {
    time_text = " Estimate: " + statusViewDate(item.DtEstimate.Time.Civil());
  } else if (item.State >= kStateFinished && item.DtCompleted.Valid) {
    time_text = "Completed: " + statusViewDate(item.DtCompleted.Time.Civil());
  }
  return renderBorder("┏", "━", "┓", 80) + renderCenteredText("SIMULATION STATUS", 80) + heavy +
         renderTwoColumnRow(fmt::format("        SID: {}", item.SID),
                            " Created: " + statusViewDate(item.Created.Civil())) +
         renderTwoColumnRow("   Username: " + terminalSafe(item.Username),
                            "Modified: " + statusViewDate(item.Modified.Civil())) +
         renderTwoColumnRow(fmt::format("   Priority: {}", item.Priority), "") + heavy +
         "┃        Name: " + PadToChars(terminalSafe(item.Name), 64) + "┃\n" +
         "┃ Config File: " + PadToChars(terminalSafe(item.File), 64) + "┃\n" +
         "┃   MachineID: " + PadToChars(terminalSafe(item.MachineID), 64) + "┃\n" + heavy +
         "┃      Status:" + std::string(65, ' ') + "┃\n" + renderStatusBoxes(item.State) +
         renderProgressArrow(item.State) + renderTimeLine(time_text) + heavy +
         "┃       State: " + PadToChars(getStateName(item.State), 64) + "┃\n" + heavy +
         "┃ Description:" + std::string(65, ' ') + "┃\n" +
         renderFullRow(terminalSafe(item.Description)) + renderBorder("┗", "━", "┛", 80);
}

void printSimulationStatus(const QueueItem& item) {
  std::string text = renderSimulationStatus(item);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace velk::vkc
