/*
 * Checks the client's session commands against a fixed App. setDispatcherURL, handleLocal and
 * handleInfo each run with standard output captured. Each test then compares the printed text and
 * the App's dispatcher fields. Every case builds a fresh App from startApp, so no case sees
 * another's changes, and the vexd address is checked to stay untouched.
 */
#include "vkc/session_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "common/version.h"
#include "stdout_capture.h"

namespace velk::vkc {
namespace {

// This is the known starting point for every case. The failed-join and empty-argument cases expect
// exactly these dispatcher values back, which shows nothing was changed.
App startApp() {
  App app;
  app.DispatcherHost = "http://d:8250/";
  app.DispatcherURL = "http://d:8250/command";
  app.VexdURL = "http://localhost:8251/";
  return app;
}

TEST(SetDispatcherURL, JoinsCommandOrKeepsTheOldURLs) {
  struct Case {
    std::string arg, out, host, url;
  } const cases[] = {
      {"local", "Dispatcher URL set to: http://localhost:8250/command\n", "http://localhost:8250",
       "http://localhost:8250/command"},
      {"LOCAL", "Dispatcher URL set to: LOCAL/command\n", "LOCAL", "LOCAL/command"},
      {"foo", "Dispatcher URL set to: foo/command\n", "foo", "foo/command"},
      {"http://h:1", "Dispatcher URL set to: http://h:1/command\n", "http://h:1",
       "http://h:1/command"},
      {"http://h:1/api/", "Dispatcher URL set to: http://h:1/api/command\n", "http://h:1/api/",
       "http://h:1/api/command"},
      {"http://[h", "Error joining dispatcher URL: parse URL \"http://[h\": missing ']' in host\n",
       "http://d:8250/", "http://d:8250/command"},
      {"", "", "http://d:8250/", "http://d:8250/command"},
  };
  for (const Case& c : cases) {
    App app = startApp();
    // The capture starts before the call and Finish is read before the field checks, so only this
    // case's output is compared.
    velk::testing::StdoutCapture capture;
    setDispatcherURL(app, c.arg);
    EXPECT_EQ(capture.Finish(), c.out) << c.arg;
    EXPECT_EQ(app.DispatcherHost, c.host) << c.arg;
    EXPECT_EQ(app.DispatcherURL, c.url) << c.arg;
    // This is checked in every case to show that the command touches only the dispatcher fields.
    EXPECT_EQ(app.VexdURL, "http://localhost:8251/");
  }
}

TEST(HandleLocal, PointsAtTheLocalDispatcher) {
  App app = startApp();
  velk::testing::StdoutCapture capture;
  handleLocal(app);
  EXPECT_EQ(capture.Finish(), "Dispatcher URL set to: http://localhost:8250/command\n");
  EXPECT_EQ(app.DispatcherHost, "http://localhost:8250");
}

// The labels are right-aligned to the width of "dispatcher address", so the colons line up in one
// column.
TEST(HandleInfo, ThreeAlignedLines) {
  App app = startApp();
  velk::testing::StdoutCapture capture;
  handleInfo(app);
  EXPECT_EQ(capture.Finish(), "       VKC version: " + Version() +
                                  "\n"
                                  "dispatcher address: http://d:8250/\n"
                                  "      vexd address: http://localhost:8251/\n");
}

}  // namespace
}  // namespace velk::vkc
