#include "common/svc_reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "common/http_client.h"
#include "common/logger.h"
#include "test_peer.h"

namespace velk {
namespace {

using testing::TestPeer;

// Routes written with the reply writers, read back by a real client, with
// the logger pointed at a file.
class SvcReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = (std::filesystem::temp_directory_path() /
                 ("velk_svc_reply_" + std::to_string(::getpid()) + ".log"))
                    .string();
    auto fd = OpenFile(log_path_, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    log_fd_ = std::move(*fd);
    SetLogFd(log_fd_.get());
  }
  void TearDown() override {
    peer_.Stop();
    SetLogFd(STDERR_FILENO);
    std::filesystem::remove(log_path_);
  }

  HttpReply Fetch(const std::string& path) {
    auto reply = client_.Get(peer_.URL(path));
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : HttpReply{};
  }
  // Log lines without their time prefix.
  std::string Logged() {
    auto text = ReadWholeFile(log_path_);
    std::string out;
    size_t pos = 0;
    while (text && pos < text->size()) {
      size_t eol = text->find('\n', pos);
      std::string line = text->substr(pos, eol - pos);
      out += line.substr(std::min<size_t>(20, line.size())) + "\n";  // "YYYY/MM/DD HH:MM:SS "
      pos = eol + 1;
    }
    return out;
  }

  std::string log_path_;
  Fd log_fd_;
  TestPeer peer_;
  HttpClient client_;
};

TEST_F(SvcReplyTest, WritesRecordAsCompactJSONInOrder) {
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
  EXPECT_EQ(Logged(), "");
}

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
  for (const Case& c : cases) {
    peer_.server().Get(c.path, [&c](const httplib::Request&, httplib::Response& res) {
      SvcErrorReturn(res, c.err);
    });
  }
  peer_.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(::ftruncate(log_fd_.get(), 0), 0);
    ASSERT_EQ(::lseek(log_fd_.get(), 0, SEEK_SET), 0);
    HttpReply reply = Fetch(c.path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(Logged(), c.logged);
  }
}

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
  httplib::Server second;
  UseExclusivePort(second);
  EXPECT_FALSE(second.bind_to_port("127.0.0.1", first.port()));
}

TEST(UseExclusivePort, ListenerIsCloseOnExec) {
  TestPeer peer;
  peer.Start();
  int listeners = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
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
