#include "vkc/vexd_control.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::vkc {
namespace {

TEST(VexdStatusLine, PausedThenFullThenFreeSlots) {
  struct Case {
    bool paused;
    int64_t max, running;
    std::string want;
  } const cases[] = {
      {true, 4, 1,
       "              status: vexd is paused and will not start new simulations until it is "
       "unpaused\n"},
      {true, 4, 4,
       "              status: vexd is paused and will not start new simulations until it is "
       "unpaused\n"},
      {false, 4, 4,
       "              status: normal, currently running the maximum number of simulations (4).\n"},
      {false, 2, 5,
       "              status: normal, currently running the maximum number of simulations (2).\n"},
      {false, 0, 0,
       "              status: normal, currently running the maximum number of simulations (0).\n"},
      {false, 4, 1,
       "              status: normal, can book up to 3 more simulation(s) from the dispatcher.\n"},
      {false, 1, 0,
       "              status: normal, can book up to 1 more simulation(s) from the dispatcher.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(vexdStatusLine(c.paused, c.max, c.running), c.want);
}

TEST(RenderVexdStatus, SevenLinesInTheRecordsOwnOffset) {
  Result<VexdStatus> status = Decode<VexdStatus>(
      R"({"Version":"1.3-2024-10-21 16:21:40","ProgramStarted":"2024-10-21T16:25:03.5-07:00",)"
      R"("SimulationsInProgress":1,"Paused":false,"MaxSimulations":4,)"
      R"("DtLastBookReq":"2024-10-22T09:15:00-07:00","SimulatorVersion":"7.2.1"})");
  ASSERT_TRUE(status.ok()) << status.error().message();
  // The client runs in another zone; nothing is converted to it.
  Time now = *ParseRfc3339("2024-10-22T21:28:07.75+02:00");
  EXPECT_EQ(renderVexdStatus(*status, now),
            "        vexd version: 1.3-2024-10-21 16:21:40\n"
            "    vexd was started: 2024-10-21 16:25:03\n"
            "              uptime: 20h3m4.25s\n"
            "   simulator version: 7.2.1\n"
            " running simulations: in progress: 1\n"
            "last booking request: 2024-10-22 09:15:00\n"
            "              status: normal, can book up to 3 more simulation(s) from the "
            "dispatcher.\n");
}

TEST(RenderVexdStatus, LastBookingBefore2024MeansNoConnection) {
  struct Case {
    std::string last, want;
  } const cases[] = {
      {"0001-01-01T00:00:00Z", "no connection to dispatcher yet"},
      {"2023-12-31T23:59:59Z", "no connection to dispatcher yet"},
      {"2024-01-01T00:00:00+01:00", "2024-01-01 00:00:00"},
      {"2031-05-06T07:08:09Z", "2031-05-06 07:08:09"},
  };
  for (const Case& c : cases) {
    VexdStatus status;
    status.ProgramStarted = *ParseRfc3339("2024-10-21T16:25:03Z");
    status.DtLastBookReq = *ParseRfc3339(c.last);
    status.Paused = true;
    std::string text = renderVexdStatus(status, *ParseRfc3339("2024-10-21T16:26:03Z"));
    EXPECT_NE(text.find("\nlast booking request: " + c.want + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n              uptime: 1m0s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vexd is paused"), std::string::npos);
  }
}

}  // namespace
}  // namespace velk::vkc
