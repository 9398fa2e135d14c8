/*
 * Tests the vkc client's commands for the vexd daemon. The formatting helpers (status line, status
 * rendering, URL building) get literal inputs and exact expected text. Each command is then run
 * against a loopback peer whose handler records request paths and replies with a status and body
 * the test sets beforehand, while standard output and error are captured and compared whole or by
 * prefix. The later tests point the client at a closed port, a raw peer with an oversized reply,
 * and a silent peer. Death tests check that a reply that is non-200 or cannot be parsed ends the
 * process with status 1.
 */
#include "vkc/vexd_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "stdout_capture.h"
#include "test_peer.h"

namespace velk::vkc {
namespace {

// The cases fix the order of choice. Paused wins even with free slots. Otherwise running >= max
// gives the "maximum" line with max in parentheses (max 2, running 5 prints 2; 0 of 0 counts as
// full). Only then are free slots max - running, e.g. 4 - 1 = 3.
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

// Each time prints in its own offset and never in the client's zone. Started 16:25:03.5-07:00 is
// 23:25:03.5 UTC and now is 19:28:07.75 UTC the next day, so uptime is 20h3m4.25s. The started
// line drops the fraction.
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

// A booking time before 2024, the zero time 0001-01-01 included, prints the no-connection text.
// The +01:00 case is 2023-12-31T23:00Z in UTC yet prints as a date, so the year is judged as the
// time is written.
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
    // A default record with only the times and Paused set: 16:25:03 to 16:26:03 gives uptime 1m0s,
    // and Paused forces the paused status line.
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

// Resolution follows relative-reference rules. A leading slash replaces the base's whole path. A
// bare name replaces the base's last segment, so "/api" becomes "/Status" while "/api/" is kept.
TEST(BuildURL, ResolvesThePathAgainstTheBase) {
  struct Case {
    std::string base, path, want;
  } const cases[] = {
      {"http://localhost:8251/", "/PauseBooking", "http://localhost:8251/PauseBooking"},
      {"http://localhost:8251", "/Status", "http://localhost:8251/Status"},
      {"http://h:1/api/x", "/Status", "http://h:1/Status"},
      {"http://h:1/api", "Status", "http://h:1/Status"},
      {"http://h:1/api/", "Status", "http://h:1/api/Status"},
  };
  for (const Case& c : cases) {
    Result<std::string> url = BuildURL(c.base, c.path);
    ASSERT_TRUE(url.ok()) << c.base;
    EXPECT_EQ(*url, c.want);
  }
  // A base that fails to parse is reported under "invalid base URL: " with the parser's own text.
  // A bad percent escape in the path is reported under "invalid path: ", checked as a prefix since
  // rfind at 0 returns 0 only for a prefix.
  EXPECT_EQ(BuildURL("http://a b/", "/Status").error().message(),
            "invalid base URL: parse URL \"http://a b/\": space or control character at byte 9");
  EXPECT_EQ(BuildURL("http://h/", "/%zz").error().message().rfind("invalid path: ", 0), 0u);
}

// The peer serves GET on the five control routes. Tests set status_ and body_ before running a
// command, and read paths_ only after the command has returned.
class VexdControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.server().Get(R"(/(PauseBooking|ResumeBooking|SyncCSVData|InstallOrvix|Status))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         paths_.push_back(req.path);
                         res.status = status_;
                         res.set_content(body_, "application/json");
                       });
    peer_.Start();
    // The base deliberately carries its own path "/api/", so the tests can show that each control
    // path replaces it.
    app_.VexdURL = peer_.URL("/api/");
  }

  // Commands take the App by const reference and print their result instead of returning it, so
  // the only way to see it is to capture standard output around the call.
  std::string run(void (*command)(const App&)) {
    velk::testing::StdoutCapture capture;
    command(app_);
    return capture.Finish();
  }

  velk::testing::TestPeer peer_;
  App app_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> paths_;
};

// All four action commands handle the reply the same way: the body's Status and Message fields are
// printed as two lines.
TEST_F(VexdControlTest, ActionRoutesPrintStatusAndMessage) {
  struct Case {
    void (*command)(const App&);
    std::string path;
  } const cases[] = {
      {PauseBooking, "/PauseBooking"},
      {ResumeBooking, "/ResumeBooking"},
      {SyncCSVData, "/SyncCSVData"},
      {InstallOrvix, "/InstallOrvix"},
  };
  // One body serves every command, so the Message is shown to be printed verbatim whatever the
  // command was.
  body_ = R"({"Status":"Error","Message":"InstallOrvix error: busy"})";
  for (const Case& c : cases) {
    paths_.clear();
    EXPECT_EQ(run(c.command), "Status: Error\nMessage: InstallOrvix error: busy\n");
    // The control path replaces the base URL's own path.
    EXPECT_EQ(paths_, std::vector<std::string>{c.path});
  }
}

TEST_F(VexdControlTest, StatusShowsTheDaemonsRecord) {
  body_ = R"({"Version":"1.3-x","ProgramStarted":"2024-10-21T16:25:03-07:00",)"
          R"("SimulationsInProgress":4,"Paused":false,"MaxSimulations":4,)"
          R"("DtLastBookReq":"0001-01-01T00:00:00Z","SimulatorVersion":"7.2"})";
  std::string out = run(GetVexdStatus);
  EXPECT_EQ(paths_, std::vector<std::string>{"/Status"});
  // Uptime depends on the wall clock, so only the text before the uptime line is compared exactly
  // and the rest is searched for as one block.
  EXPECT_EQ(out.substr(0, out.find("              uptime: ")),
            "        vexd version: 1.3-x\n    vexd was started: 2024-10-21 16:25:03\n");
  EXPECT_NE(out.find("\n   simulator version: 7.2\n running simulations: in progress: 4\n"
                     "last booking request: no connection to dispatcher yet\n"
                     "              status: normal, currently running the maximum number of "
                     "simulations (4).\n"),
            std::string::npos)
      << out;
}

// JSON mode writes the record again under snake_case keys in its own fixed order, keeps each time
// string as received with offset and fraction, ends with a newline, leaves standard error empty
// and returns true.
TEST_F(VexdControlTest, StatusJsonIsTheRecordOnStandardOutput) {
  body_ = R"({"Version":"1.3-x","ProgramStarted":"2024-10-21T16:25:03-07:00",)"
          R"("SimulationsInProgress":2,"Paused":false,"MaxSimulations":4,)"
          R"("DtLastBookReq":"2024-10-22T09:15:00.5+02:00","SimulatorVersion":"7.2"})";
  velk::testing::StdoutCapture out;
  velk::testing::StdoutCapture err(STDERR_FILENO);
  EXPECT_TRUE(GetVexdStatusJson(app_));
  EXPECT_EQ(err.Finish(), "");
  EXPECT_EQ(out.Finish(),
            R"({"version":"1.3-x","program_started":"2024-10-21T16:25:03-07:00",)"
            R"("simulator_version":"7.2","simulations_in_progress":2,"max_simulations":4,)"
            R"("paused":false,"last_book_request":"2024-10-22T09:15:00.5+02:00"})"
            "\n");
  EXPECT_EQ(paths_, std::vector<std::string>{"/Status"});
}

// On failure JSON mode keeps standard output empty and returns false; the message on standard
// error names the full URL, base plus "Status".
TEST_F(VexdControlTest, StatusJsonReportsAnUnreachableDaemonOnStandardError) {
  app_.VexdURL = "http://127.0.0.1:" + std::to_string(velk::testing::ClosedPort()) + "/";
  velk::testing::StdoutCapture out;
  velk::testing::StdoutCapture err(STDERR_FILENO);
  EXPECT_FALSE(GetVexdStatusJson(app_));
  std::string err_text = err.Finish();
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(err_text.rfind("Failed to contact vexd @ " + app_.VexdURL + "Status: ", 0), 0u)
      << err_text;
}

// Text mode prints a contact failure on standard output with the connection error appended and no
// trailing line break.
TEST_F(VexdControlTest, UnreachableDaemonIsReportedWithoutLineBreak) {
  app_.VexdURL = "http://127.0.0.1:" + std::to_string(velk::testing::ClosedPort()) + "/";
  std::string url = app_.VexdURL + "PauseBooking";
  std::string out = run(PauseBooking);
  EXPECT_EQ(out.rfind("Failed to contact vexd @ " + url + ": ", 0), 0u) << out;
  EXPECT_NE(out.find("connect: connection refused"), std::string::npos) << out;
  EXPECT_NE(out.back(), '\n');
}

TEST_F(VexdControlTest, BadURLIsReported) {
  // An unclosed IPv6 bracket makes the base fail to parse before any request is made.
  app_.VexdURL = "http://[::1/";
  EXPECT_EQ(run(GetVexdStatus).rfind("Error building URL: invalid base URL: ", 0), 0u);
}

TEST_F(VexdControlTest, RepliesThatCannotBeUnderstoodAreFatal) {
  // The threadsafe style re-executes the test binary for each death test instead of forking a
  // process that has the peer's server thread running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  status_ = 500;
  EXPECT_EXIT(GetVexdStatusJson(app_), ::testing::ExitedWithCode(1), "Non-OK HTTP status: 500\n");
  EXPECT_EXIT(PauseBooking(app_), ::testing::ExitedWithCode(1), "Non-OK HTTP status: 500\n");
  EXPECT_EXIT(GetVexdStatus(app_), ::testing::ExitedWithCode(1), "Non-OK HTTP status: 500\n");
  status_ = 200;
  body_ = "not json";
  // The pattern requires a date and time before the message, so parse failures go out through a
  // timestamped log line; the later case shows a wrong member type is just as fatal and names the
  // member.
  EXPECT_EXIT(ResumeBooking(app_), ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ Failed to parse JSON response: ");
  body_ = R"({"Paused":"yes"})";
  EXPECT_EXIT(GetVexdStatus(app_), ::testing::ExitedWithCode(1),
              "Failed to parse JSON response: json: member \"Paused\"");
}

// Port 8251 is unprivileged: whoever holds it while the daemon is down must
// not make the client take unbounded memory, or wait for ever.
TEST(VexdReplyLimits, AnOversizedReplyIsAnErrorNotAnAllocation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body is one byte over kMaxVexdReply and the header announces its full length, so the
  // client has to refuse by size rather than read the whole reply.
  const std::string body(kMaxVexdReply + 1, ' ');
  velk::testing::RawPeer peer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  App app;
  app.VexdURL = peer.URL("/");
  EXPECT_EXIT(GetVexdStatus(app), ::testing::ExitedWithCode(1),
              "Failed to read response from vexd: reply larger than 1 MiB");
}

TEST(VexdReplyLimits, ASilentDaemonIsGivenUp) {
  velk::testing::HangingPeer peer(velk::testing::HangingPeer::kSilent);
  App app;
  app.VexdURL = peer.URL("/");
  // The peer accepts the connection and never answers, so only the 1.5 s command deadline ends the
  // wait. The 10 s bound leaves room for slow machines. "imed out" matches the message whether or
  // not its first letter is capitalised.
  app.command_deadline = std::chrono::milliseconds(1500);
  auto started = std::chrono::steady_clock::now();
  velk::testing::StdoutCapture capture;
  GetVexdStatus(app);
  std::string out = capture.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(out.rfind("Failed to contact vexd @ ", 0), 0u) << out;
  EXPECT_NE(out.find("imed out"), std::string::npos) << out;
}

}  // namespace
}  // namespace velk::vkc
