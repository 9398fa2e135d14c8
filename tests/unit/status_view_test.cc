/*
 * Tests the renderer that draws one queue item as an 80-column frame of heavy box-drawing
 * characters. The row helpers are checked one by one: borders, centred titles, two-column rows,
 * progress boxes, the arrow and the time line. Then renderSimulationStatus is checked whole for an
 * executing job and row by row across states. Widths are counted in characters with CharCount, not
 * bytes, because each frame character takes several bytes.
 */
#include "vkc/status_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_width.h"

namespace velk::vkc {
namespace {

// Concatenates s n times. It is used for the multi-byte frame characters, which std::string's
// count constructor cannot repeat.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

TEST(StatusViewRows, FrameLines) {
  // An 80-wide border is two corners, 78 fill characters and a line break.
  EXPECT_EQ(renderBorder("┏", "━", "┓", 80), "┏" + repeat("━", 78) + "┓\n");
  EXPECT_EQ(renderBorder("┣", "━", "┫", 80), "┣" + repeat("━", 78) + "┫\n");
  // An odd leftover space goes to the right. 78 inner columns minus 17 of text leaves 61, split as
  // 30 before and 31 after. Likewise "abc" in width 10 gets 2 blanks before and 3 after.
  EXPECT_EQ(renderCenteredText("SIMULATION STATUS", 80),
            "┃" + blanks(30) + "SIMULATION STATUS" + blanks(31) + "┃\n");
  EXPECT_EQ(renderCenteredText("ab", 10), "┃   ab   ┃\n");
  EXPECT_EQ(renderCenteredText("abc", 10), "┃  abc   ┃\n");
}

// Every row is a bar, a 38-column left cell, a bar, a 39-column right cell and a bar, 80 in all.
// For example, the 15-character "        SID: 42" gets a leading space and 22 blanks. A text too
// long for its cell is cut in the middle with "…", and the 40-character right text keeps 18
// characters on each side.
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

// State n ticks the first n+1 boxes, clamped so that negative states tick none and states of 4 or
// more tick all five. The labels are padded to 8 characters, except Executing at 9. With the
// four-space gaps and the leading "┃ ", the row fills exactly 80 columns.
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

// The shaft grows by 15 per state, from 15 at state 0 up to 75 at state 4, and states above 4 stay
// at 75. Negative states give no shaft. Blanks after the head keep the row at 80 columns, and
// INT64_MAX and INT64_MIN test the clamp at both ends of the range.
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

// The time line right-aligns its text against the closing bar: a 31-character text after 47 blanks
// fills all 78 inner columns. An empty text gives a blank row. renderFullRow instead left-aligns
// after one space and pads to the bar, so 16 characters get 61 blanks.
TEST(StatusViewRows, TimeLineOrBlankRow) {
  EXPECT_EQ(renderTimeLine(" Estimate: Oct 05, 2024 03:07pm"),
            "┃" + blanks(47) + " Estimate: Oct 05, 2024 03:07pm┃\n");
  EXPECT_EQ(renderTimeLine("Completed: Oct 05, 2024 03:07pm"),
            "┃" + blanks(47) + "Completed: Oct 05, 2024 03:07pm┃\n");
  EXPECT_EQ(renderTimeLine(""), "┃" + blanks(78) + "┃\n");
  EXPECT_EQ(renderFullRow("Description text"), "┃ Description text" + blanks(61) + "┃\n");
}

// Parses an RFC 3339 time for the fixtures. If the text does not parse, it fails the current test
// and returns a default Time.
Time at(const char* text) {
  Result<Time> t = ParseRfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Time{};
}

// The job is executing, with a valid estimate and an invalid completion time.
// 2024-10-05T15:07:00-07:00 is expected to print as Oct 05, 2024 03:07pm.
QueueItem executingJob() {
  QueueItem item;
  item.SID = 42;
  item.File = "run-a.json5";
  item.Username = "alice";
  item.Name = "Run A";
  item.Priority = 3;
  item.Description = "first run";
  item.MachineID = "abc123";
  item.State = kStateExecuting;
  item.DtEstimate = {at("2024-10-07T08:00:00-07:00"), true};
  item.DtCompleted = {at("2024-10-08T13:45:00-07:00"), false};
  item.Created = at("2024-10-05T15:07:00-07:00");
  item.Modified = at("2024-10-06T09:30:00-07:00");
  return item;
}

// Splits the rendered text into lines and drops the line breaks.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The box has 21 lines, with the tick row at index 12, the arrow at 13, the time line at 14, the
// state at 16 and the description text at 19. The next test relies on these positions, and every
// line here is checked to be 80 characters wide.
TEST(SimulationStatus, ExecutingJobWithEstimate) {
  const std::string heavy = "┣" + repeat("━", 78) + "┫\n";
  const std::string want =
      "┏" + repeat("━", 78) + "┓\n" +                                //
      "┃" + blanks(30) + "SIMULATION STATUS" + blanks(31) + "┃\n" +  //
      heavy +                                                        //
      "┃         SID: 42" + blanks(22) + "┃  Created: Oct 05, 2024 03:07pm" + blanks(8) + "┃\n" +
      "┃    Username: alice" + blanks(19) + "┃ Modified: Oct 06, 2024 09:30am" + blanks(8) +
      "┃\n" +                                                        //
      "┃    Priority: 3" + blanks(23) + "┃ " + blanks(38) + "┃\n" +  //
      heavy +                                                        //
      "┃        Name: Run A" + blanks(59) + "┃\n" +                  //
      "┃ Config File: run-a.json5" + blanks(53) + "┃\n" +            //
      "┃   MachineID: abc123" + blanks(58) + "┃\n" +                 //
      heavy +                                                        //
      "┃      Status:" + blanks(65) + "┃\n" +
      "┃ [✓] Queued      [✓] Booked      [✓] Executing    [ ] Finished    [ ] Archived┃\n" + "┃ " +
      repeat("═", 45) + "▶" + blanks(30) + " ┃\n" +              //
      "┃" + blanks(47) + " Estimate: Oct 07, 2024 08:00am┃\n" +  //
      heavy +                                                    //
      "┃       State: Executing" + blanks(55) + "┃\n" +          //
      heavy +                                                    //
      "┃ Description:" + blanks(65) + "┃\n" +                    //
      "┃ first run" + blanks(68) + "┃\n" +                       //
      "┗" + repeat("━", 78) + "┛\n";
  EXPECT_EQ(renderSimulationStatus(executingJob()), want);
  for (const std::string& line : lines(want)) EXPECT_EQ(CharCount(line), 80u) << line;
}

// Only Executing with a valid estimate shows an Estimate row; Booked gets a blank row even when
// its estimate is valid. Finished, Error and state 9 show Completed when that time is valid. The
// other cases get a blank row. State numbers outside the named ones are labelled Unknown.
TEST(SimulationStatus, TimeLineStateAndProgressFollowTheState) {
  struct Case {
    int64_t state;
    bool estimate_valid, completed_valid;
    std::string time_line, state_line;
    int ticked, arrow;
  } const cases[] = {
      {kStateExecuting, false, true, "", "Executing", 3, 45},
      {kStateBooked, true, true, "", "Booked", 2, 30},
      {kStateFinished, true, true, "Completed: Oct 08, 2024 01:45pm", "Finished", 4, 60},
      {kStateArchived, false, false, "", "Archived", 5, 75},
      {kStateError, false, true, "Completed: Oct 08, 2024 01:45pm", "Error", 5, 75},
      {9, false, true, "Completed: Oct 08, 2024 01:45pm", "Unknown", 5, 75},
      {-1, true, true, "", "Unknown", 0, 0},
  };
  for (const Case& c : cases) {
    QueueItem item = executingJob();
    item.State = c.state;
    item.DtEstimate.Valid = c.estimate_valid;
    item.DtCompleted.Valid = c.completed_valid;
    std::vector<std::string> got = lines(renderSimulationStatus(item));
    ASSERT_EQ(got.size(), 21u);
    int ticks = 0;
    // Counts tick marks by searching for the multi-byte ✓ and stepping past each match.
    for (size_t pos = 0; (pos = got[12].find("✓", pos)) != std::string::npos; ++pos) ++ticks;
    EXPECT_EQ(ticks, c.ticked) << c.state;
    EXPECT_EQ(got[13], "┃ " + repeat("═", c.arrow) + "▶" + blanks(75 - c.arrow) + " ┃");
    EXPECT_EQ(got[14],
              c.time_line.empty() ? "┃" + blanks(78) + "┃" : "┃" + blanks(47) + c.time_line + "┃")
        << c.state;
    // The label follows a 14-character prefix and is padded to 64 columns. The padding uses byte
    // size, which equals the character count for these ASCII labels.
    EXPECT_EQ(got[16], "┃       State: " + c.state_line +
                           blanks(64 - static_cast<int>(c.state_line.size())) + "┃");
  }
}

// Only the two-column rows cut long text. Full-width rows such as Name and the description print
// the whole value, so here those lines run to 86 and 83 characters.
TEST(SimulationStatus, LongValuesAreCutOnlyInTheTwoColumnRows) {
  QueueItem item = executingJob();
  item.Username = std::string(40, 'u');
  item.Name = std::string(70, 'n');
  item.Description = std::string(80, 'd');
  std::vector<std::string> got = lines(renderSimulationStatus(item));
  EXPECT_EQ(got[4], "┃    Username: " + std::string(4, 'u') + "…" + std::string(17, 'u') +
                        "  ┃ Modified: Oct 06, 2024 09:30am" + blanks(8) + "┃");
  EXPECT_EQ(got[7], "┃        Name: " + std::string(70, 'n') + "┃");
  EXPECT_EQ(got[19], "┃ " + std::string(80, 'd') + "┃");
}

}  // namespace
}  // namespace velk::vkc
