/*
 * Tests the service reply writers over a real HTTP round trip. Each test registers handlers on a
 * TestPeer server, starts it, fetches with HttpClient and checks the status, content type, body
 * and log output. SvcWriteResponse writes a JSON value compactly. SvcErrorReturn and
 * SvcWriteEncoded turn an error into a status-200 error body plus a log line, and SvcWrite appends
 * raw text. The last two tests check that UseExclusivePort keeps a second server off a held port
 * and that the listening socket is close-on-exec.
 */
#include "common/svc_reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "common/http_client.h"
#include "common/logger.h"
#include "log_capture.h"
#include "test_peer.h"

namespace velk {
namespace {

using testing::LogCapture;
using testing::TestPeer;

// Routes written with the reply writers, read back by a real client, with
// the logger pointed at a file.
class SvcReplyTest : public ::testing::Test {
 protected:
  // The log capture is built with the fixture; if it failed, the test stops before any route runs.
  void SetUp() override { ASSERT_TRUE(log_->ok()); }
  // Stops the server even when an assertion ended the test early.
  void TearDown() override { peer_.Stop(); }

  // After recording a failure, it returns an empty reply, so later checks fail on values instead
  // of reading from an empty result.
  HttpReply Fetch(const std::string& path) {
    auto reply = client_.Get(peer_.URL(path));
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : HttpReply{};
  }
  // Log lines without their time prefix.
  std::string Logged() { return log_->Undated(); }
  // Starts the log afresh.
  void ClearLog() {
    // The old capture is released first, so only one LogCapture exists at a time.
    log_.reset();
    log_ = std::make_unique<LogCapture>();
  }

  std::unique_ptr<LogCapture> log_ = std::make_unique<LogCapture>();
  TestPeer peer_;
  HttpClient client_;
};

TEST_F(SvcReplyTest, WritesRecordAsCompactJSONInOrder) {
  // ordered_json keeps insertion order, so the body must list the members in the order they were
  // set. The text/plain header set earlier must be replaced by the writer.
  peer_.server().Get("/Status", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Type", "text/plain");  // replaced, not doubled
    nlohmann::ordered_json j;
    j["Version"] = "1.3";
    j["Paused"] = false;
    j["Sims"] = nlohmann::ordered_json::array({17, 18});
    j["Name"] = "caf\xc3\xa9 \"q\"";
    SvcWriteResponse(res, j);
  });
  int content_types = 0;
  // This hook runs after the handler and sees the final headers. Exactly one Content-Type shows
  // the writer replaced the header rather than adding a second one.
  peer_.server().set_post_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    content_types = static_cast<int>(res.get_header_value_count("Content-Type"));
  });
  peer_.Start();
  HttpReply reply = Fetch("/Status");
  EXPECT_EQ(reply.status_line, "200 OK");
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(
      reply.body,
      "{\"Version\":\"1.3\",\"Paused\":false,\"Sims\":[17,18],\"Name\":\"caf\xc3\xa9 \\\"q\\\"\"}");
  // A successful write logs nothing.
  EXPECT_EQ(Logged(), "");
}

// Errors are reported in the body, not by HTTP status: the status stays 200. The message is logged
// raw, while the JSON body escapes the quotes and the tab.
TEST_F(SvcReplyTest, ErrorReplyIsStatus200WithErrorBodyAndLogLine) {
  struct Case {
    const char* path;
    Error err;
    const char* body;
    const char* logged;
  };
  const Case cases[] = {
      {"/plain", Error(ENOENT, "open /x: no such file or directory"),
       R"({"Status":"error","Message":"open /x: no such file or directory"})",
       "open /x: no such file or directory\n"},
      {"/quoted", Error(EINVAL, "bad \"name\"\tline"),
       R"({"Status":"error","Message":"bad \"name\"\tline"})", "bad \"name\"\tline\n"},
      // A file name with invalid UTF-8 still gives a JSON reply.
      {"/bytes", Error(EINVAL, "file \xff.json5"),
       "{\"Status\":\"error\",\"Message\":\"file \xef\xbf\xbd.json5\"}", "file \xff.json5\n"},
  };
  // Every route is registered before Start.
  for (const Case& c : cases) {
    peer_.server().Get(c.path, [&c](const httplib::Request&, httplib::Response& res) {
      SvcErrorReturn(res, c.err);
    });
  }
  peer_.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The log is restarted for each case, so each comparison sees only that request's line.
    ClearLog();
    HttpReply reply = Fetch(c.path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(Logged(), c.logged);
  }
}

// SvcWriteEncoded takes either encoded text or an error. An error gets the "error marshaling json
// data" prefix in both the body and the log. Text is sent as it is, with a JSON content type.
TEST_F(SvcReplyTest, EncodingFailureBecomesErrorReply) {
  peer_.server().Get("/bad", [](const httplib::Request&, httplib::Response& res) {
    SvcWriteEncoded(res, Error(EINVAL, "json: unsupported value: NaN"));
  });
  peer_.server().Get("/good", [](const httplib::Request&, httplib::Response& res) {
    SvcWriteEncoded(res, std::string(R"({"Status":"success"})"));
  });
  peer_.Start();
  HttpReply bad = Fetch("/bad");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(
      bad.body,
      R"({"Status":"error","Message":"error marshaling json data: json: unsupported value: NaN"})");
  EXPECT_EQ(Logged(), "error marshaling json data: json: unsupported value: NaN\n");
  HttpReply good = Fetch("/good");
  EXPECT_EQ(good.body, R"({"Status":"success"})");
  EXPECT_EQ(good.content_type, "application/json");
}

// SvcWrite appends to the body across calls and leaves a Content-Type set by the handler in place.
TEST_F(SvcReplyTest, SvcWriteAppendsAndKeepsContentType) {
  peer_.server().Get("/raw", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Type", "text/csv");
    SvcWrite(res, "a,b\n");
    SvcWrite(res, "1,2\n");
  });
  peer_.Start();
  HttpReply reply = Fetch("/raw");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/csv");
  EXPECT_EQ(reply.body, "a,b\n1,2\n");
}

// A second daemon must not be able to bind the port the first one holds.
TEST(UseExclusivePort, SecondServerCannotShareThePort) {
  TestPeer first;
  first.Start();
  // The second server is never started. bind_to_port alone must fail while the first server holds
  // the port.
  httplib::Server second;
  UseExclusivePort(second);
  EXPECT_FALSE(second.bind_to_port("127.0.0.1", first.port()));
}

// Walks /proc/self/fd to find every socket bound to the peer's IPv4 port. It checks FD_CLOEXEC on
// each one, which keeps processes started later from inheriting the listener, and expects exactly
// one such socket.
TEST(UseExclusivePort, ListenerIsCloseOnExec) {
  TestPeer peer;
  peer.Start();
  int listeners = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Each entry name is a descriptor number. getsockname fails on descriptors that are not
    // sockets, and those are skipped.
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != peer.port()) continue;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
    ++listeners;
  }
  EXPECT_EQ(listeners, 1);
}

}  // namespace
}  // namespace velk
