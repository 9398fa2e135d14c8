/*
 * Tests for the metrics listener and its page. ParseMetricsAddress is checked on accepted and
 * refused address text. A MetricsServer bound to a free loopback port is driven through raw
 * sockets by Connect and Exchange: only GET and HEAD of /metrics are answered, bodies are not
 * awaited, and stalled clients are dropped. Bind failures and StartMetricsServer's handling of
 * empty, taken and malformed settings are also covered. The daemon's exposition page is checked
 * for its families, and read by promtool when that is installed.
 */
#include "vexd/metrics_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/fd.h"
#include "vexd/metrics.h"
#include "vexd/settings.h"
#include "vexd/state.h"
#include "vexd_test_support.h"

namespace velk::vexd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ParseMetricsAddress, AcceptsHostPortForms) {
  const struct {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:9251", "127.0.0.1", 9251},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {":9251", "0.0.0.0", 9251},
      {"[::1]:9251", "::1", 9251},
      {"[::]:65535", "::", 65535},
      {"metrics.example.test:80", "metrics.example.test", 80},
  };
  for (const auto& c : cases) {
    auto parsed = ParseMetricsAddress(c.text);
    // ASSERT ends the loop at the first failed parse, since `parsed->host` would then be
    // meaningless.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(ParseMetricsAddress, RefusesWhatCannotBeListenedOn) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"9251", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:0", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:65536", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:-1", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:92 51", "the port must be a number from 1 to 65535"},
      {"127.0.0.1:http", "the port must be a number from 1 to 65535"},
      {"::1:9251", "an IPv6 address needs brackets: [address]:port"},
      {"[::1:9251", "unmatched or empty brackets around the IPv6 address"},
      {"[]:9251", "unmatched or empty brackets around the IPv6 address"},
      {"[::1]x:9251", "unmatched or empty brackets around the IPv6 address"},
      {"my host:9251", "the host holds a character that no host name or address has"},
      {"http://127.0.0.1:9251", "an IPv6 address needs brackets: [address]:port"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseMetricsAddress(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_TRUE(parsed.error().Is(EINVAL)) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

// A loopback connection whose reads give up after `limit`.
Fd Connect(int port, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // The SO_RCVTIMEO option makes a blocked read fail after `limit` instead of hanging the test
  // when the server never closes.
  Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connect yields an invalid Fd, so callers test `valid()` rather than a socket number.
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return sock;
}

// Sends one whole request and returns the whole reply, up to the close.
std::string Exchange(int port, const std::string& request) {
  Fd sock = Connect(port);
  if (!sock.valid()) return "(no connection)";
  // MSG_NOSIGNAL turns a write to a peer that already closed into an error return instead of a
  // SIGPIPE that would kill the test program.
  if (send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "(not sent)";
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(sock.get(), buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  return reply;
}

// A minimal valid exposition: one TYPE line and one sample, 30 bytes, which the Content-Length
// check compares against.
constexpr const char* kPage = "# TYPE up_test gauge\nup_test 1\n";

// A listener on a free loopback port with a fixed page that counts how
// often it was written.
class MetricsServerTest : public ::testing::Test {
 protected:
  // The default is the production request limit; SlowClientTest passes 1 s so stalled clients are
  // dropped quickly.
  explicit MetricsServerTest(std::chrono::milliseconds limit = kMetricsRequestLimit)
      : server_(
            [this] {
              // This runs on the server's threads, which is why the counter is atomic.
              ++pages_written_;
              return std::string(kPage);
            },
            limit) {}
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, which `server_.port()` then reports to the tests.
    ASSERT_TRUE(server_.Bind({"127.0.0.1", 0}).ok());
    server_.Serve();
  }
  void TearDown() override { server_.Stop(); }

  std::atomic<int> pages_written_{0};
  // Declared after `pages_written_`, so the counter the page writer touches is built before the
  // server and destroyed after it.
  MetricsServer server_;
};

TEST_F(MetricsServerTest, OnlyGetAndHeadOfMetricsAnswer) {
  const struct {
    const char* method;
    const char* target;
    int status;
    bool body;  // the page follows the head
  } cases[] = {
      {"GET", "/metrics", 200, true},
      {"GET", "/metrics?name[]=up", 200, true},
      {"HEAD", "/metrics", 200, false},
      {"POST", "/metrics", 404, false},
      {"PUT", "/metrics", 404, false},
      {"DELETE", "/metrics", 404, false},
      {"PATCH", "/metrics", 404, false},
      {"OPTIONS", "/metrics", 404, false},
      {"GET", "/", 404, false},
      {"GET", "/metrics/", 404, false},
      {"GET", "/Metrics", 404, false},
      {"GET", "/metrics/extra", 404, false},
      {"GET", "//metrics", 404, false},
      {"GET", "%2Fmetrics", 404, false},
      // The control API's routes are not on this port.
      {"GET", "/Status", 404, false},
      {"GET", "/Shutdown", 404, false},
      {"POST", "/PauseBooking", 404, false},
      {"GET", "/InstallOrvix", 404, false},
  };
  int pages = 0;
  for (const auto& c : cases) {
    std::string reply = Exchange(
        server_.port(), fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n\r\n", c.method, c.target));
    // If the reply has no blank line, npos + 4 wraps to 3, so `head` is its first three characters
    // and the status check fails.
    std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
    std::string body = reply.substr(head.size());
    EXPECT_THAT(head, StartsWith(fmt::format("HTTP/1.1 {} ", c.status)))
        << c.method << " " << c.target;
    if (c.status == 200) {
      // HEAD counts here too: it answers 200 and needs the page to give its Content-Length. The
      // final check therefore expects three pages written.
      ++pages;
      EXPECT_THAT(head, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
      EXPECT_THAT(head, HasSubstr(fmt::format("Content-Length: {}\r\n", strlen(kPage))));
    }
    EXPECT_EQ(body, c.body ? kPage : "") << c.method << " " << c.target;
  }
  // A refused request never has the page written.
  EXPECT_EQ(pages_written_.load(), pages);
}

// A body sent with a refused request is not waited for or kept.
TEST_F(MetricsServerTest, ABodyIsNeitherReadNorAwaited) {
  auto started = std::chrono::steady_clock::now();
  std::string reply =
      Exchange(server_.port(),
               "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n"
               "only the start of it");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 404 ")) << reply;
  // The announced 1,000,000 body bytes never come, so a reply within 2 s shows the server did not
  // wait for them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

class SlowClientTest : public MetricsServerTest {
 protected:
  // A 1 s request limit keeps the stalled-client test short.
  SlowClientTest() : MetricsServerTest(std::chrono::seconds(1)) {}
};

// More clients than server threads start a request and never end it: each
// is dropped once its request limit (1 s here) runs out, and a scrape
// behind them still gets the page.
TEST_F(SlowClientTest, StalledClientsAreDroppedAndTheScrapeIsAnswered) {
  using Clock = std::chrono::steady_clock;
  std::vector<Fd> stalled;
  // `kMetricsThreads + 4` stalled clients occupy every server thread and leave some queued behind
  // them.
  for (size_t i = 0; i < kMetricsThreads + 4; ++i) {
    // A 20 s read limit, longer than the test's own bounds, means a read ending by timeout (-1)
    // can be told apart from the server closing (0).
    stalled.push_back(Connect(server_.port(), std::chrono::seconds(20)));
    ASSERT_TRUE(stalled.back().valid());
    // The request line and a header name are sent, but the header line and the request are never
    // finished.
    const char* start = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    ASSERT_EQ(send(stalled.back().get(), start, strlen(start), MSG_NOSIGNAL),
              static_cast<ssize_t>(strlen(start)));
  }
  auto started = Clock::now();
  std::string reply = Exchange(server_.port(), "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 "));
  // At most one round of stalled clients (1 s each) stands before it.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  for (Fd& sock : stalled) {
    // The server closes: an end of stream, perhaps after an error reply,
    // never our 20 s read limit.
    std::string answer;
    char buf[256];
    ssize_t n;
    while ((n = read(sock.get(), buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    // Zero is an orderly close by the server; -1 would mean our own receive limit expired first.
    EXPECT_EQ(n, 0) << "a stalled client was held for 20 s";
    EXPECT_THAT(answer, ::testing::Not(HasSubstr(" 200 "))) << answer;
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST(MetricsServer, BindFailuresNameTheAddressAndKeepTheErrno) {
  MetricsServer first([] { return std::string(); });
  // The other servers in this test try to bind this server's port, so it must be bound and serving
  // first.
  ASSERT_TRUE(first.Bind({"127.0.0.1", 0}).ok());
  first.Serve();
  const struct {
    std::string host;
    int kind;
    std::string message;
  } cases[] = {
      {"127.0.0.1", EADDRINUSE,
       fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.port())},
      {"0.0.0.0", EADDRINUSE,
       fmt::format("listen tcp 0.0.0.0:{}: bind: address already in use", first.port())},
      // A documentation address that no interface of this machine has.
      {"192.0.2.1", EADDRNOTAVAIL,
       fmt::format("listen tcp 192.0.2.1:{}: bind: cannot assign requested address", first.port())},
  };
  for (const auto& c : cases) {
    MetricsServer second([] { return std::string(); });
    Error err = second.Bind({c.host, first.port()});
    EXPECT_TRUE(err.Is(c.kind)) << c.host << ": " << err.message();
    EXPECT_EQ(err.message(), c.message);
    // A failed Bind leaves the port reported as -1.
    EXPECT_EQ(second.port(), -1);
  }
}

// Holds a listening socket on a free loopback port.
struct TakenPort {
  TakenPort() : fd(::velk::testing::ListenOnLoopback(port)) {}
  int port = 0;  // before fd: ListenOnLoopback sets it
  Fd fd;
};

// The page of a daemon with its own settings and state, as start-up gives
// the listener; both live as long as the test program.
MetricsServer::PageWriter DaemonPage() {
  // Function-local statics are built once and outlive every returned writer, which uses them
  // without capturing.
  static DaemonSettings settings;
  static DaemonState state;
  return [] { return metrics::Exposition(settings, state); };
}

TEST(StartMetricsServer, AnEmptySettingStartsNothing) {
  testing::LogCapture log;
  // An empty setting returns no server and writes no log line.
  EXPECT_EQ(StartMetricsServer("", DaemonPage()), nullptr);
  EXPECT_EQ(log.Undated(), "");
}

TEST(StartMetricsServer, ATakenPortIsLoggedAndTheDaemonGoesOn) {
  testing::LogCapture log;
  TakenPort taken;
  std::string setting = fmt::format("127.0.0.1:{}", taken.port);
  // A taken port is logged as an error and returns no server, rather than ending the process.
  EXPECT_EQ(StartMetricsServer(setting, DaemonPage()), nullptr);
  EXPECT_THAT(log.Undated(),
              HasSubstr(fmt::format("ERROR: metrics listener not started: listen tcp {}: bind: "
                                    "address already in use\n",
                                    setting)));
}

TEST(StartMetricsServer, ServesTheDaemonsPageOnTheSetAddress) {
  TakenPort probe;  // a port that was free a moment ago
  int port = probe.port;
  // Assigning an empty Fd closes the probe's listening socket, freeing the port for
  // StartMetricsServer.
  probe.fd = Fd();
  auto server = StartMetricsServer(fmt::format("127.0.0.1:{}", port), DaemonPage());
  ASSERT_NE(server, nullptr);
  std::string reply = Exchange(port, "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  // The leading newline makes each name match only at the start of a line, not as the tail of a
  // longer metric name.
  EXPECT_THAT(reply, HasSubstr("\nvexd_simulations_running "));
  EXPECT_THAT(reply, HasSubstr("\nprocess_open_fds "));
  server->Stop();
}

TEST(StartMetricsServerDeathTest, ABadSettingEndsTheDaemonNamingIt) {
  // The "threadsafe" style re-runs the test program up to the death statement instead of forking
  // this one, whose earlier servers may still own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with code 1, and its stderr must match the message naming the bad setting
  // in quotes.
  EXPECT_EXIT(StartMetricsServer("9251", DaemonPage()), ::testing::ExitedWithCode(1),
              "Bad MetricsAddress \"9251\": missing port in address");
  EXPECT_EXIT(StartMetricsServer("localhost:metrics", DaemonPage()), ::testing::ExitedWithCode(1),
              "Bad MetricsAddress \"localhost:metrics\": the port must be a number from 1 to "
              "65535");
}

// The simulator's version and the free disk are on the page once known; the
// families are declared either way.
TEST(MetricsPage, CarriesTheSimulatorVersionAndTheFreeDiskWhenKnown) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "simulations").c_str(), 0700), 0);
  DaemonSettings settings;
  settings.cfg.VexdSimulationsDir = dir.path();
  DaemonState state;
  // No simulator version is set yet, so the info family appears with its TYPE line but no sample,
  // while the existing folder yields a free-disk sample.
  std::string page = metrics::Exposition(settings, state);
  EXPECT_THAT(page, HasSubstr("# TYPE vexd_simulator_info gauge\n"));
  EXPECT_THAT(page, Not(HasSubstr("\nvexd_simulator_info{")));
  EXPECT_THAT(page, HasSubstr("\nvexd_disk_free_bytes "));

  // The quote and newline in the version test label escaping: they must appear on the page as \"
  // and \n inside the label value.
  state.SetSimulatorVersion("1.3-\"x\"\n");
  // A folder that does not exist drops the free-disk sample but keeps its TYPE line.
  settings.cfg.VexdSimulationsDir = dir / "missing";
  page = metrics::Exposition(settings, state);
  EXPECT_THAT(page, HasSubstr("\nvexd_simulator_info{version=\"1.3-\\\"x\\\"\\n\"} 1\n"));
  EXPECT_THAT(page, HasSubstr("# TYPE vexd_disk_free_bytes gauge\n"));
  EXPECT_THAT(page, Not(HasSubstr("\nvexd_disk_free_bytes ")));
}

// Prometheus' own checker reads the daemon's whole page (the vexd and the
// process families) without a complaint.
TEST(MetricsPage, PassesPromtoolCheckMetrics) {
  // `command -v` exits nonzero when promtool is not on PATH.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps installs prometheus)";
  }
  testing::TempDir dir;
  // The first call builds the writer and the second produces the page.
  std::string page = DaemonPage()();
  ASSERT_THAT(page, HasSubstr("\nprocess_max_fds "));
  testing::WriteFile(dir / "page.txt", page);
  std::string command =
      "promtool check metrics <" + (dir / "page.txt") + " >" + (dir / "promtool.log") + " 2>&1";
  int status = std::system(command.c_str());
  // `std::system` returns the wait status, which is zero only when promtool exited with 0.
  EXPECT_EQ(status, 0) << testing::ReadFile(dir / "promtool.log") << "\n" << page;
}

}  // namespace
}  // namespace velk::vexd
