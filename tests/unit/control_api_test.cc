/*
 * Tests the daemon's HTTP control listener. It binds a loopback port and answers a fixed set of
 * exact paths (/Status, /PauseBooking, /ResumeBooking, /CheckUpdates, /SyncCSVData, /InstallOrvix,
 * /Shutdown) by reading and changing the DaemonSettings and DaemonState it was built with. The
 * fixture owns those objects, binds the listener to a free port and talks to it through an httplib
 * client or hand-made sockets. It then checks status, headers, body, the captured log lines, and
 * state fields such as Paused, InstallationPending and the cancel stop source. Hooks in settings
 * are replaced per case by lambdas that count their calls. Later tests send malformed, stalled,
 * trickling and concurrent requests, checking that none reaches a handler and that normal requests
 * are still answered promptly.
 */
#include "vexd/control_api.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/version.h"
#include "temp_dir.h"
#include "test_peer.h"
#include "vexd/market_data.h"
#include "vexd/settings.h"
#include "vexd/state.h"
#include "vexd_test_support.h"

namespace velk::vexd {
namespace {

using testing::LogCapture;

// The requester's port varies from run to run.
std::string MaskPort(const std::string& text) {
  return std::regex_replace(text, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:PORT");
}

// A real listener on a free loopback port, serving settings and state of
// the test's own.
class ControlApiTest : public ::testing::Test {
 protected:
  DaemonSettings settings;
  DaemonState state;

  void SetUp() override {
    settings.cfg.MaxSimulations = 4;
    // Seconds, nanoseconds and a UTC offset of minus seven hours; the status test expects this to
    // show as "2024-10-21T16:25:00.123456789-07:00".
    settings.DtStart = FromUnix(1729553100, 123456789, -7 * 3600);
    state.SetSimulatorVersion("1.3-20241021T1621");
    // Port 0 lets the system pick a free port, which listener_.port() reports afterwards. ASSERT
    // stops the test here if binding fails.
    ASSERT_TRUE(listener_.Bind("127.0.0.1", 0).ok());
    // Serve returns while the listener keeps answering, which the client created next depends on.
    listener_.Serve();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", listener_.port());
  }
  // Stops the listener before the members it was built on are destroyed.
  void TearDown() override { listener_.Stop(); }

  httplib::Result Send(const std::string& method, const std::string& path) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    // Methods that usually carry a body get a small form body with its Content-Type, so the
    // request is fully framed. The reply must not depend on this body.
    if (method != "GET" && method != "HEAD" && method != "OPTIONS") {
      req.body = "ignored=1";
      req.set_header("Content-Type", "application/x-www-form-urlencoded");
    }
    return client_->send(req);
  }
  nlohmann::json Json(const std::string& path, const std::string& method = "GET") {
    auto res = Send(method, path);
    EXPECT_TRUE(res) << path;
    // With no response, a null value is returned so the caller's own expectations still run and
    // report the failure.
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
    return nlohmann::json::parse(res->body);
  }

  // Collects the log for the whole test. Tests compare its Undated() text with lines that carry no
  // time stamp.
  LogCapture log_;
  // Takes settings and state at construction; being declared after them, it is built after them
  // and destroyed before them.
  ControlListener listener_{settings, state};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ControlApiTest, StatusReportsTheDaemonState) {
  // SimulationsInProgress counts the entries in state.sims whatever their second value; 0 and 4321
  // both count.
  state.sims.Add(11, 0);     // as the recovery adds one
  state.sims.Add(12, 4321);  // as a booking adds one
  auto res = Send("GET", "/Status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // Field order is fixed, and a last book request that was never set shows as the zero time
  // "0001-01-01T00:00:00Z".
  EXPECT_EQ(res->body, R"({"Version":")" + Version() +
                           R"(","ProgramStarted":"2024-10-21T16:25:00.123456789-07:00",)"
                           R"("SimulationsInProgress":2,"Paused":false,"MaxSimulations":4,)"
                           R"("DtLastBookReq":"0001-01-01T00:00:00Z",)"
                           R"("SimulatorVersion":"1.3-20241021T1621"})");
  EXPECT_EQ(log_.Undated(), "Status command executed\n");

  state.Paused = true;
  state.SetLastBookReq(FromUnix(1729553160, 0, -7 * 3600));
  state.SetSimulatorVersion("1.4-20250101T0000");
  state.sims.Remove(11);
  // A second request reflects each change made to state since the first, so Status reads the live
  // state on every request.
  nlohmann::json status = Json("/Status");
  EXPECT_EQ(status["SimulationsInProgress"], 1);
  EXPECT_EQ(status["Paused"], true);
  EXPECT_EQ(status["DtLastBookReq"], "2024-10-21T16:26:00-07:00");
  EXPECT_EQ(status["SimulatorVersion"], "1.4-20250101T0000");
}

TEST_F(ControlApiTest, EveryMethodIsAnsweredAlike) {
  // The GET body is the reference: each other method must return the same bytes, and HEAD is
  // checked only for its status because its reply has no body.
  std::string want = Send("GET", "/Status")->body;
  for (std::string method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    auto res = Send(method, "/Status");
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 200) << method;
    EXPECT_EQ(res->body, want) << method;
  }
  auto head = Send("HEAD", "/Status");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Routes that change state also answer any method, as POST to /PauseBooking sets Paused.
  EXPECT_EQ(Json("/PauseBooking", "POST")["Status"], "OK");
  EXPECT_TRUE(state.Paused);
}

// One request written by hand, as curl -X POST sends it: no body and no
// Content-Length. Returns the whole reply, or "" when none came within 5 s.
std::string RawRequest(int port, const std::string& request_line) {
  Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{5, 0};
  // Each read gives up after 5 s, so a server that never answers yields "" instead of hanging the
  // test.
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  // "Connection: close" makes the server close after replying, which is what ends the read loop
  // below at end of stream.
  std::string request = request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(sock.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(sock.get(), buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  // A read error, including the 5 s timeout, discards any partial reply and returns "".
  return n < 0 ? "" : reply;
}

// Without Content-Length or chunking the body counts as empty: the server must answer at once
// rather than wait for bytes that never come. The 404 for "/status" shows that these requests are
// routed like any other.
TEST_F(ControlApiTest, ARequestWithoutBodyFramingIsAnsweredAtOnce) {
  std::string want_body = Send("GET", "/Status")->body;
  for (std::string method : {"POST", "PUT", "DELETE"}) {
    std::string reply = RawRequest(listener_.port(), method + " /Status HTTP/1.1");
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << method;
    EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n" + want_body)) << method;
    EXPECT_THAT(RawRequest(listener_.port(), method + " /status HTTP/1.1"),
                ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"))
        << method;
  }
  std::string reply = RawRequest(listener_.port(), "POST /PauseBooking HTTP/1.1");
  EXPECT_THAT(reply, ::testing::HasSubstr(R"("Status":"OK","Message":"Booking paused at )"));
  EXPECT_TRUE(state.Paused);
}

TEST_F(ControlApiTest, OnlyExactPathsMatch) {
  // Paths match exactly and are case-sensitive, with no trailing slash, no collapsing of slashes
  // and no "/Metrics" route.
  for (std::string path : {"/status", "/Status/", "/STATUS", "/Statu", "/Status/x", "/",
                           "/pausebooking", "/Shutdown/", "//Status", "/Metrics", "/metrics/"}) {
    for (std::string method : {"GET", "POST"}) {
      auto res = Send(method, path);
      ASSERT_TRUE(res) << method << " " << path;
      EXPECT_EQ(res->status, 404) << method << " " << path;
    }
  }
  // A handler that ran would have logged a line or tripped the cancellation; the empty log and
  // untripped stop source show that none did.
  EXPECT_FALSE(state.cancel.stop_requested());
  EXPECT_EQ(log_.Undated(), "");
  // A query is not part of the path.
  EXPECT_EQ(Send("GET", "/Status?verbose=1")->status, 200);
}

TEST_F(ControlApiTest, PauseAndResumeTellWhetherTheyChangedAnything) {
  // Matches a date and time such as "2024-10-21 16:26:00" inside the reply message.
  const std::string kClock = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
  struct Step {
    std::string path;
    std::string message;  // a regular expression
    bool paused_after;
  };
  const Step steps[] = {
      {"/ResumeBooking", R"(Booking mode was already in effect\.)", false},
      {"/PauseBooking", "Booking paused at " + kClock, true},
      {"/PauseBooking", R"(Booking was already paused\.)", true},
      {"/ResumeBooking", "Booking resumed at " + kClock, false},
      {"/ResumeBooking", R"(Booking mode was already in effect\.)", false},
  };
  std::string log_want;
  for (const Step& step : steps) {
    auto reply = Json(step.path);
    EXPECT_EQ(reply["Status"], "OK") << step.path;
    std::string message = reply["Message"];
    EXPECT_TRUE(std::regex_match(message, std::regex(step.message))) << message;
    EXPECT_EQ(state.Paused, step.paused_after) << step.path;
    // Every reply message is also logged as one line, so the expected log is the five messages in
    // order.
    log_want += message + "\n";
  }
  EXPECT_EQ(log_.Undated(), log_want);
}

TEST_F(ControlApiTest, CheckUpdatesAnswersPlainTextAndChangesNothing) {
  auto res = Send("GET", "/CheckUpdates");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "CheckUpdates command received\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log_.Undated(), "CheckUpdates command executed\n");
  EXPECT_FALSE(state.Paused);
  // CheckUpdates answers in plain text and leaves both flags unset.
  EXPECT_FALSE(state.InstallationPending);
}

TEST_F(ControlApiTest, SyncCSVDataRunsTheRefreshAndReportsItsOutcome) {
  struct Case {
    std::function<Error()> hook;
    std::string status, message, log_error;
  };
  // Three outcomes: the hook succeeds, the hook fails, or no hook is set. With no hook the route
  // reports "not available" without calling anything.
  const Case cases[] = {
      {[] { return Error(); }, "OK", "SyncCSVData: successfully downloaded and installed CSV files",
       ""},
      {[] { return Error(ECONNREFUSED, "download: connect: connection refused"); }, "Error",
       "SyncCSVData error: download: connect: connection refused",
       "SyncCSVData error: download: connect: connection refused\n"},
      {nullptr, "Error", "SyncCSVData error: market-data refresh is not available in this daemon",
       "SyncCSVData error: market-data refresh is not available in this daemon\n"},
  };
  for (const Case& c : cases) {
    // A capture per case, so each case's expected log holds only its own lines: the request with
    // its address, then the error line on failure.
    LogCapture log;
    int calls = 0;
    // The wrapper counts calls, showing the hook runs exactly once per request and not at all when
    // it is null.
    settings.downloadFileList = c.hook ? std::function<Error()>([&] {
      ++calls;
      return c.hook();
    })
                                       : nullptr;
    auto reply = Json("/SyncCSVData");
    EXPECT_EQ(reply["Status"], c.status);
    EXPECT_EQ(reply["Message"], c.message);
    EXPECT_EQ(calls, c.hook ? 1 : 0);
    EXPECT_EQ(MaskPort(log.Undated()), "SyncCSVData requested from 127.0.0.1:PORT\n" + c.log_error);
  }
}

TEST_F(ControlApiTest, InstallOrvixForcesTheUpdateAndReportsItsOutcome) {
  const std::string kRefusal =
      "cannot install now because there is at least one simulation running";
  struct Case {
    std::function<Error(bool)> hook;
    std::string status, message, log_error;
  };
  const Case cases[] = {
      {[](bool) { return Error(); }, "OK",
       "InstallOrvix: successfully downloaded and installed Orvix", ""},
      {[&](bool) {
         // This case sets InstallationPending from inside the hook; the check after the loop shows
         // the flag stays set after the route returns.
         state.InstallationPending = true;
         return Error(EBUSY, kRefusal);
       },
       "Error", "InstallOrvix error: " + kRefusal, "InstallOrvixHandler error: " + kRefusal + "\n"},
      {nullptr, "Error",
       "InstallOrvix error: simulator installation is not available in this daemon",
       "InstallOrvixHandler error: simulator installation is not available in this daemon\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::vector<bool> forced;
    settings.checkAndUpdateOrvix = c.hook ? std::function<Error(bool)>([&](bool force) {
      forced.push_back(force);
      return c.hook(force);
    })
                                          : nullptr;
    auto reply = Json("/InstallOrvix", "POST");
    EXPECT_EQ(reply["Status"], c.status);
    EXPECT_EQ(reply["Message"], c.message);
    // The route always asks for a forced update: each hook call receives true.
    EXPECT_EQ(forced, c.hook ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_EQ(MaskPort(log.Undated()),
              "InstallOrvix requested from 127.0.0.1:PORT\n" + c.log_error);
  }
  EXPECT_TRUE(state.InstallationPending);
}

TEST_F(ControlApiTest, ShutdownRepliesBeforeTrippingTheCancellation) {
  // The cancellation waits until the client holds the reply: tripped before
  // the reply went out, it would wait in vain and see no reply.
  std::promise<void> replied;
  std::shared_future<void> replied_future = replied.get_future().share();
  std::atomic<bool> tripped_after_reply{false};
  // std::stop_callback runs in the thread that calls request_stop. If the listener tripped the
  // cancellation before sending its reply, that thread would wait here up to 10 s, and
  // tripped_after_reply would be false.
  std::stop_callback on_cancel(state.cancel.get_token(), [&] {
    tripped_after_reply =
        replied_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  auto res = Send("GET", "/Shutdown");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, R"({"Status":"OK","Message":"shutdown initiated"})");
  // Set only after the client holds the reply, so the callback above can tell the order of the two
  // events.
  replied.set_value();
  EXPECT_TRUE(testing::WaitFor([&] { return state.cancel.stop_requested(); }));
  EXPECT_TRUE(testing::WaitFor([&] { return tripped_after_reply.load(); }));
  EXPECT_EQ(log_.Undated(), "shutdown initiated\n");
}

TEST_F(ControlApiTest, ShutdownByHeadStillTripsTheCancellation) {
  // A HEAD request runs the handler too, even though its reply carries no body.
  auto res = Send("HEAD", "/Shutdown");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(testing::WaitFor([&] { return state.cancel.stop_requested(); }));
}

// A loopback connection to the listener whose reads give up after `limit`.
Fd Connect(int port, std::chrono::seconds limit = std::chrono::seconds(10)) {
  Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns an empty Fd, which callers check with valid().
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return sock;
}

// Writes `bytes` (as far as the server takes them), ends the sending side
// and returns whatever the server answered before it closed.
std::string SendRaw(int port, const std::string& bytes) {
  Fd sock = Connect(port);
  if (!sock.valid()) return "(no connection)";
  for (size_t done = 0; done < bytes.size();) {
    // MSG_NOSIGNAL keeps a write to a socket the server has closed from raising SIGPIPE and ending
    // the test process.
    ssize_t n = send(sock.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: its reply, if any, is still readable
    done += static_cast<size_t>(n);
  }
  // Closing the sending side gives the server end of stream, so a request that expects more bytes
  // is seen as cut short instead of stalled.
  shutdown(sock.get(), SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(sock.get(), buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

// Returns text up to the first CRLF; an empty reply, meaning the server closed without answering,
// gives "".
std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Requests from a hostile or broken client: none may reach a handler (each
// handler logs a line), trip the cancellation or pause booking, and the
// listener answers a normal request afterwards.
TEST_F(ControlApiTest, GarbageRequestsReachNoHandler) {
  const std::string kEnd = "\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string kMiB(1 << 20, 'x');
  // A body whose bytes read like a Shutdown request: refused or not, they
  // must never be taken as the next request on the connection.
  std::string smuggled = "GET /Shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Padded to 16 MiB (16 << 20 bytes) after the embedded request.
  smuggled.resize(16 << 20, 'x');
  std::string chunked =
      "POST /PauseBooking HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk size "100000" is hex for 1048576 bytes, i.e. one kMiB, so 16 chunks make a 16 MiB
  // body.
  for (int i = 0; i < 16; ++i) chunked += "100000\r\n" + kMiB + "\r\n";
  chunked += "0\r\n\r\n";
  std::string many_headers = "GET /Status HTTP/1.1\r\n";
  for (int i = 0; i < 20000; ++i) many_headers += "X-" + std::to_string(i) + ": y\r\n";
  many_headers += "\r\n";

  // Each is refused with a 4xx status or by closing the connection.
  const std::pair<std::string, std::string> cases[] = {
      {"huge request line", "GET /Shutdown" + std::string(1 << 20, 'A') + " HTTP/1.1" + kEnd},
      {"huge header", "GET /Shutdown HTTP/1.1\r\nX-Big: " + kMiB + kEnd},
      {"20000 headers", many_headers},
      {"invalid UTF-8 path", "GET /\xff\xfe\xc0\xafShutdown HTTP/1.1" + kEnd},
      {"invalid UTF-8 after the name", "GET /Shutdown\xff HTTP/1.1" + kEnd},
      {"NUL in the path", std::string("GET /Shut\0down HTTP/1.1", 23) + kEnd},
      {"NUL after the name", std::string("GET /Shutdown\0 HTTP/1.1", 23) + kEnd},
      {"encoded NUL", "GET /Shutdown%00 HTTP/1.1" + kEnd},
      {"NUL in a header", std::string("GET /PauseBooking HTTP/1.1\r\nX: a\0b", 35) + kEnd},
      {"dot-dot", "GET /Status/../Shutdown HTTP/1.1" + kEnd},
      {"encoded dot-dot", "GET /Status%2F..%2FShutdown HTTP/1.1" + kEnd},
      {"dot", "GET /./Shutdown HTTP/1.1" + kEnd},
      {"double slash", "GET //Shutdown HTTP/1.1" + kEnd},
      {"encoded leading slash", "GET %2FShutdown HTTP/1.1" + kEnd},
      {"no leading slash", "GET Shutdown HTTP/1.1" + kEnd},
      {"absolute form", "GET http://127.0.0.1/Shutdown HTTP/1.1" + kEnd},
      {"asterisk", "OPTIONS * HTTP/1.1" + kEnd},
      {"unknown method", "BREW /PauseBooking HTTP/1.1" + kEnd},
      {"no version", "GET /Shutdown\r\n\r\n"},
      {"truncated headers", "GET /Shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"truncated body",
       "POST /Shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc"},
      {"16 MiB body", "POST /Status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"16 MiB chunked body", chunked},
      {"Content-Length beyond memory",
       "POST /PauseBooking HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
       "1000000000000000\r\n\r\nabc"},
      {"Content-Length overflowing",
       "POST /PauseBooking HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
       "99999999999999999999999\r\n\r\nabc"},
      {"negative Content-Length",
       "POST /PauseBooking HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    // Only log text written after this point is compared, so earlier cases cannot hide or cause a
    // failure here.
    size_t logged = log_.Undated().size();
    std::string status = StatusLine(SendRaw(listener_.port(), bytes));
    EXPECT_TRUE(status.empty() || std::regex_match(status, std::regex("HTTP/1\\.1 4\\d\\d .*")))
        << name << ": " << status;
    EXPECT_EQ(log_.Undated().substr(logged), "") << name;
    EXPECT_FALSE(state.cancel.stop_requested()) << name;
    EXPECT_FALSE(state.Paused) << name;
    // A stop source cannot be un-requested, so a fresh one is assigned, and Paused is reset too,
    // so a case that wrongly tripped either does not fail all later cases.
    state.cancel = std::stop_source();
    state.Paused = false;
  }
  // After all the malformed input, the listener still answers a normal request.
  auto res = Send("GET", "/Status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A client that starts a request and never ends it holds one connection
// until the server's read limit drops it; meanwhile other requests are
// answered at once.
TEST_F(ControlApiTest, ARequestThatNeverEndsIsDroppedWithoutBlockingOthers) {
  std::vector<Fd> stalled;
  // An unfinished header, a body of 3 bytes out of a declared 10, and an unfinished request line.
  for (const char* start :
       {"GET /Shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ",
        "POST /PauseBooking HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "GET /Stat"}) {
    Fd sock = Connect(listener_.port(), std::chrono::seconds(30));
    ASSERT_TRUE(sock.valid());
    ASSERT_EQ(send(sock.get(), start, strlen(start), MSG_NOSIGNAL),
              static_cast<ssize_t>(strlen(start)));
    stalled.push_back(std::move(sock));
  }
  auto started = std::chrono::steady_clock::now();
  auto res = Send("GET", "/Status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Three held connections must not delay this request beyond 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  for (Fd& sock : stalled) {
    char buf[256];
    // The server closes: end of stream (or an error reply), never our 30 s limit.
    ssize_t n = read(sock.get(), buf, sizeof buf);
    // A negative result means our own 30 s read limit ran out, i.e. the server never closed the
    // connection.
    EXPECT_GE(n, 0) << "the server kept a stalled request open for 30 s";
    if (n > 0) {
      // If the server answered before closing, the answer must not be a success.
      EXPECT_THAT(std::string(buf, n), ::testing::Not(::testing::HasSubstr(" 200 ")));
    }
  }
  EXPECT_FALSE(state.cancel.stop_requested());
  EXPECT_FALSE(state.Paused);
}

// Clients that send their request a byte at a time, each byte well within
// the server's per-read limit: each holds a server thread only until its
// whole-request limit of 10 s runs out, and meanwhile "/Status" is answered
// at once.
TEST_F(ControlApiTest, TricklingClientsAreDroppedAndHoldNoStatusRequest) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kClients = 20;
  const auto started = Clock::now();
  std::vector<Fd> socks;
  for (size_t i = 0; i < kClients; ++i) {
    socks.push_back(Connect(listener_.port(), std::chrono::seconds(30)));
    ASSERT_TRUE(socks.back().valid());
    // Each client sends 30 bytes: "GET /Status HTTP/1.1" (20), CRLF (2) and "X-Slow: " (8),
    // leaving a header line open.
    ASSERT_EQ(send(socks.back().get(), "GET /Status HTTP/1.1\r\nX-Slow: ", 30, MSG_NOSIGNAL), 30);
  }
  // One byte to each client every 200 ms until the server ends it, or 25 s.
  std::vector<Clock::duration> dropped_after(kClients, Clock::duration::max());
  std::thread trickler([&] {
    size_t open = kClients;
    while (open > 0 && Clock::now() - started < std::chrono::seconds(25)) {
      for (size_t i = 0; i < kClients; ++i) {
        if (dropped_after[i] != Clock::duration::max()) continue;
        pollfd p{socks[i].get(), POLLIN, 0};
        char c;
        // The server ended a client when the socket turns readable with end of stream or an error,
        // or when sending the next byte fails.
        if ((poll(&p, 1, 0) == 1 && read(socks[i].get(), &c, 1) <= 0) ||
            send(socks[i].get(), "a", 1, MSG_NOSIGNAL) != 1) {
          dropped_after[i] = Clock::now() - started;
          --open;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trickle's pace
    }
  });
  // Three status requests spaced 2 s apart fall inside the trickling clients' life and must each
  // be answered within 2 s.
  for (int i = 0; i < 3; ++i) {
    auto asked = Clock::now();
    auto res = Send("GET", "/Status");
    ASSERT_TRUE(res) << "request " << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2)) << "request " << i;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // spread over the slow clients' life
  }
  trickler.join();
  for (size_t i = 0; i < kClients; ++i) {
    // With a 10 s whole-request limit, each client must be dropped between 9 s and 15 s after
    // `started`.
    EXPECT_GE(dropped_after[i], std::chrono::seconds(9)) << "client " << i;
    EXPECT_LE(dropped_after[i], std::chrono::seconds(15)) << "client " << i;
  }
  // No part of a partial request reached the log.
  EXPECT_THAT(log_.Undated(), ::testing::Not(::testing::HasSubstr("X-Slow")));
}

// Twenty "/SyncCSVData" requests while the maker's server is slow to
// answer the first: one refresh runs and all twenty get its outcome, and
// meanwhile "/Status" and "/Shutdown" are answered at once.
TEST_F(ControlApiTest, MaintenanceRequestsShareOneJobAndLeaveOtherRoutesAnswered) {
  constexpr int kRequests = 20;
  velk::testing::TempDir target;
  settings.marketData.targetDir = target.path();
  velk::testing::Gate slow;
  std::atomic<int> downloads{0};
  velk::testing::TestPeer maker;
  // Each download of the CSV archive is counted and blocked at the gate until the test opens it;
  // it then answers 404, so the refresh ends in an error.
  maker.server().Get("/csv/USDJPYdata.tar.gz", [&](const httplib::Request&, httplib::Response& r) {
    ++downloads;
    slow.Wait();
    r.status = 404;
    r.set_content("<html>404 Not Found</html>", "text/html");
  });
  maker.Start();
  settings.cfg.OrvixServerURL = maker.URL("/");
  // Wires the route to the daemon's real refresh, so sharing one job among the twenty requests is
  // tested end to end.
  settings.downloadFileList = [this] { return DownloadFileList(settings, state); };

  std::vector<std::string> replies(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([this, i, &replies] {
      httplib::Client c("127.0.0.1", listener_.port());
      // A long read limit keeps each client waiting while the first download is held at the gate.
      c.set_read_timeout(std::chrono::seconds(60));
      if (auto res = c.Get("/SyncCSVData")) replies[i] = res->body;
    });
  }
  auto requested = [this] {
    size_t n = 0;
    for (size_t at = 0;
         (at = log_.Undated().find("SyncCSVData requested from", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  // Waits until all twenty requests are logged and the one download has started, so the routes
  // below are asked while the job is blocked.
  bool all_in = testing::WaitFor([&] { return requested() == kRequests && downloads > 0; },
                                 std::chrono::seconds(20));
  EXPECT_TRUE(all_in) << requested() << " requests in, " << downloads << " downloads";
  for (const char* path : {"/Status", "/Shutdown"}) {
    auto asked = std::chrono::steady_clock::now();
    auto res = Send("GET", path);
    EXPECT_TRUE(res) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << path;
  }
  // Releases the blocked download; every waiting client then gets the shared outcome.
  slow.Open();
  for (auto& c : clients) c.join();
  // Twenty requests led to a single download.
  EXPECT_EQ(downloads, 1) << log_.Undated();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(replies[i].empty()) << "request " << i;
    auto reply = nlohmann::json::parse(replies[i]);
    EXPECT_EQ(reply["Status"], "Error") << i;
    // Every reply carries the same error message as the first, so each request received the one
    // job's outcome.
    EXPECT_EQ(reply["Message"], nlohmann::json::parse(replies[0])["Message"]) << i;
  }
}

TEST(ControlListener, ASecondListenerOnTheSamePortFails) {
  DaemonSettings settings;
  DaemonState state;
  ControlListener first(settings, state);
  ASSERT_TRUE(first.Bind("127.0.0.1", 0).ok());
  first.Serve();
  ControlListener second(settings, state);
  // Binding the port the first listener holds fails with EADDRINUSE, and the message has the form
  // "listen tcp host:port: bind: address already in use".
  Error err = second.Bind("127.0.0.1", first.port());
  EXPECT_TRUE(err.Is(EADDRINUSE)) << err.message();
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                               ": bind: address already in use");
  // The wider address collides with the loopback listener too.
  EXPECT_TRUE(second.Bind("0.0.0.0", first.port()).Is(EADDRINUSE));
}

TEST(ControlListener, IsLoopbackAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.3.2.1", true},     {"::1", true}, {"localhost", true},
      {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},      {"::", false}, {"10.0.0.5", false},
      {"128.0.0.1", false},       {"example.test", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(IsLoopbackAddress(address), loopback) << address;
  }
}

// Holds a listening socket on a free loopback port.
struct TakenPort {
  // Binds port 0 on loopback, listens so the port stays taken, and reads back the chosen port with
  // getsockname.
  TakenPort() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd.get(), 1);
    socklen_t len = sizeof addr;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  Fd fd;
  int port = 0;
};

TEST(StartControlListenerDeathTest, ATakenPortEndsTheDaemon) {
  DaemonSettings settings;
  DaemonState state;
  // Threadsafe style re-runs the test in a fresh process for each EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TakenPort taken;
  // Threadsafe death tests run the test again in a fresh process, where the
  // taken port differs: the expectations name no port.
  const struct {
    std::string address;
    std::string expected;  // a regular expression over standard error
  } cases[] = {
      {"",
       "Starting VEXD HTTP listener on port [0-9]+\n.*Failed to start server: listen tcp "
       "127\\.0\\.0\\.1:[0-9]+: bind: address already in use"},
      {"0.0.0.0",
       "WARNING: the control API listens on 0\\.0\\.0\\.0 port [0-9]+: .*without "
       "authentication\n.*Failed to start server: listen tcp 0\\.0\\.0\\.0:[0-9]+: bind: "
       "address already in use"},
  };
  for (const auto& c : cases) {
    settings.cfg.ControlAddress = c.address;
    settings.listenPort = taken.port;
    EXPECT_EXIT(StartControlListener(settings, state), ::testing::ExitedWithCode(1), c.expected)
        << c.address;
  }
}

}  // namespace
}  // namespace velk::vexd
