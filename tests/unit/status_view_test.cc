#include "vkc/status_view.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text_width.h"

namespace velk::vkc {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

TEST(StatusViewRows, FrameLines) {
  EXPECT_EQ(renderBorder("┏", "━", "┓", 80), "┏" + repeat("━", 78) + "┓\n");
  EXPECT_EQ(renderBorder("┣", "━", "┫", 80), "┣" + repeat("━", 78) + "┫\n");
  EXPECT_EQ(renderCenteredText("SIMULATION STATUS", 80),
            "┃" + blanks(30) + "SIMULATION STATUS" + blanks(31) + "┃\n");
  EXPECT_EQ(renderCenteredText("ab", 10), "┃   ab   ┃\n");
  EXPECT_EQ(renderCenteredText("abc", 10), "┃  abc   ┃\n");
}

TEST(StatusViewRows, TwoColumnRowsCutInTheMiddle) {
  struct Case {
    std::string left, right, want;
  } const cases[] = {
      {"        SID: 42", " Created: Oct 05, 2024 03:07pm",
       "┃         SID: 42" + blanks(22) + "┃  Created: Oct 05, 2024 03:07pm" + blanks(8) + "┃\n"},
      {"   Priority: 0", "", "┃    Priority: 0" + blanks(23) + "┃ " + blanks(38) + "┃\n"},
      // A 40-character user name makes a 53-character text: 17, "…", 17, blank.
      {"   Username: " + std::string(40, 'u'), "Modified: Jan 01, 2025 12:00am",
       "┃    Username: uuuu…" + std::string(17, 'u') + "  ┃ Modified: Jan 01, 2025 12:00am" +
           blanks(8) + "┃\n"},
      {"x", std::string(40, 'r'),
       "┃ x" + blanks(36) + "┃ " + std::string(18, 'r') + "…" + std::string(18, 'r') + " ┃\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderTwoColumnRow(c.left, c.right), c.want) << c.left;
    EXPECT_EQ(CharCount(renderTwoColumnRow(c.left, c.right)), 81u);  // 80 and the line break
  }
}

TEST(StatusViewRows, ProgressBoxesFollowTheState) {
  const std::string names[] = {"Queued  ", "Booked  ", "Executing", "Finished", "Archived"};
  auto boxes = [&](int ticked) {
    std::string line;
    for (int i = 0; i < 5; ++i)
      line += std::string(i ? "    " : "") + (i < ticked ? "[✓] " : "[ ] ") + names[i];
    return "┃ " + line + "┃\n";
  };
  struct Case {
    int64_t state;
    int ticked;
  } const cases[] = {{-1, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 5}, {9, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(renderStatusBoxes(c.state), boxes(c.ticked)) << c.state;
    EXPECT_EQ(CharCount(renderStatusBoxes(c.state)), 81u);
  }
  EXPECT_EQ(renderStatusBoxes(2),
            "┃ [✓] Queued      [✓] Booked      [✓] Executing    [ ] Finished    [ ] Archived┃\n");
}

TEST(StatusViewRows, ArrowGrows15PerStateUpTo75) {
  struct Case {
    int64_t state;
    int length;
  } const cases[] = {{0, 15}, {1, 30}, {2, 45},         {3, 60}, {4, 75},
                     {5, 75}, {9, 75}, {INT64_MAX, 75}, {-1, 0}, {INT64_MIN, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(renderProgressArrow(c.state),
              "┃ " + repeat("═", c.length) + "▶" + blanks(75 - c.length) + " ┃\n")
        << c.state;
  }
}

TEST(StatusViewRows, TimeLineOrBlankRow) {
  EXPECT_EQ(renderTimeLine(" Estimate: Oct 05, 2024 03:07pm"),
            "┃" + blanks(47) + " Estimate: Oct 05, 2024 03:07pm┃\n");
  EXPECT_EQ(renderTimeLine("Completed: Oct 05, 2024 03:07pm"),
            "┃" + blanks(47) + "Completed: Oct 05, 2024 03:07pm┃\n");
  EXPECT_EQ(renderTimeLine(""), "┃" + blanks(78) + "┃\n");
  EXPECT_EQ(renderFullRow("Description text"), "┃ Description text" + blanks(61) + "┃\n");
}

}  // namespace
}  // namespace velk::vkc
