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

}  // namespace
}  // namespace velk::vkc
