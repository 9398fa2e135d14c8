#include "common/http_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "test_peer.h"

namespace velk {
namespace {

using testing::ClosedPort;
using testing::Gate;
using testing::ListenOnLoopback;
using testing::TestPeer;

HttpLimits ShortStall() {
  HttpLimits limits;
  limits.stall = std::chrono::seconds(1);
  return limits;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.Open();
    peer_.Stop();
  }

  Gate gate_;  // outlives the peer, whose handlers may wait on it
  TestPeer peer_;
  HttpClient client_;
};

TEST_F(HttpClientTest, ReportsStatusLineContentTypeAndBody) {
  struct Case {
    int status;
    const char* line;
    const char* body;
  };
  const Case cases[] = {
      {200, "200 OK", "{\"ok\":true}"},
      {201, "201 Created", "made"},
      {404, "404 Not Found", "no such page"},
      {500, "500 Internal Server Error", ""},
  };
  std::string seen_body, seen_type;
  peer_.server().Post(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    int code = std::stoi(req.matches[1]);
    for (const Case& c : cases) {
      if (c.status == code) res.set_content(c.body, "text/x-test; charset=utf-8");
    }
    res.status = code;
  });
  peer_.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = client_.Post(peer_.URL("/status/" + std::to_string(c.status)), "{\"q\":1}",
                              "application/json");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->status_line, c.line);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->content_type, "text/x-test; charset=utf-8");
    EXPECT_EQ(seen_body, "{\"q\":1}");
    EXPECT_EQ(seen_type, "application/json");
  }
}

TEST_F(HttpClientTest, GetSendsHeadersAndReadsEmptyBody) {
  std::string seen_header;
  peer_.server().Get("/empty", [&](const httplib::Request& req, httplib::Response& res) {
    seen_header = req.get_header_value("X-Velk-Test");
    res.status = 200;
  });
  peer_.Start();
  auto req = client_.NewRequest("GET", peer_.URL("/empty"));
  ASSERT_TRUE(req);
  req->AddHeader("X-Velk-Test: yes");
  auto reply = req->Perform();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(seen_header, "yes");
  EXPECT_EQ(req->failure(), HttpFailure::kNone);
}

TEST_F(HttpClientTest, RefusedConnectHasKindAndText) {
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/command";
  auto req = client_.NewRequest("POST", url);
  ASSERT_TRUE(req);
  req->SetBody("{}", "application/json");
  auto reply = req->Perform();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(ECONNREFUSED));
  EXPECT_NE(reply.error().message().find("connect: connection refused"), std::string::npos)
      << reply.error().message();
  EXPECT_NE(reply.error().message().find(url), std::string::npos) << reply.error().message();
  EXPECT_EQ(req->failure(), HttpFailure::kSend);
}

TEST_F(HttpClientTest, UnusableURLFailsBeforeSending) {
  for (const char* url : {"127.0.0.1 no scheme", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    auto req = client_.NewRequest("GET", url);
    ASSERT_TRUE(req);
    auto reply = req->Perform();
    ASSERT_FALSE(reply);
    EXPECT_EQ(req->failure(), HttpFailure::kRequest);
    EXPECT_TRUE(reply.error().Is(EINVAL)) << reply.error().message();
  }
}

// A peer that goes quiet must not hang the caller: the stall limit fires
// whether nothing at all came back or the body stopped half way.
TEST_F(HttpClientTest, StallLimitAbortsQuietPeer) {
  peer_.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    gate_.Wait();
    res.set_content("late", "text/plain");
  });
  peer_.server().Get("/half", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 gate_.Wait();
                                 return false;
                               }
                               sink.write("first part", 10);
                               return true;
                             });
  });
  peer_.Start();
  struct Case {
    const char* path;
    HttpFailure failure;
  };
  for (const Case& c :
       {Case{"/silent", HttpFailure::kSend}, Case{"/half", HttpFailure::kReceive}}) {
    SCOPED_TRACE(c.path);
    auto req = client_.NewRequest("GET", peer_.URL(c.path));
    ASSERT_TRUE(req);
    req->SetLimits(ShortStall());
    auto reply = req->Perform();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Is(ETIMEDOUT)) << reply.error().message();
    EXPECT_EQ(req->failure(), c.failure);
  }
}

TEST_F(HttpClientTest, TotalLimitAbortsEvenWhenStallLimitIsOff) {
  peer_.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    gate_.Wait();
    res.set_content("late", "text/plain");
  });
  peer_.Start();
  HttpLimits limits;
  limits.stall = std::chrono::seconds(0);
  limits.total = std::chrono::milliseconds(300);
  auto reply = client_.Get(peer_.URL("/silent"), limits);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(ETIMEDOUT)) << reply.error().message();
}

// A reply that moves one byte every 200 ms: a long transfer that is alive.
void ServeTrickle(httplib::Server& server) {
  server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(6, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      sink.write(&"abcdef"[offset], 1);
      return true;
    });
  });
}

TEST_F(HttpClientTest, HeartbeatBeatsForTransfersOnItsOwnThreadOnly) {
  ServeTrickle(peer_.server());
  peer_.Start();
  std::atomic<int> beats{0};
  {
    TransferHeartbeat heartbeat([&] { ++beats; });
    auto reply = client_.Get(peer_.URL("/trickle"));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "abcdef");
    EXPECT_GE(beats.load(), 2);
  }
  int seen = beats.load();
  {
    // A transfer on another thread does not beat this thread's heartbeat.
    TransferHeartbeat heartbeat([&] { ++beats; });
    std::thread other([&] { EXPECT_TRUE(client_.Get(peer_.URL("/trickle"))); });
    other.join();
  }
  // Nor does one on this thread once the heartbeat is gone.
  EXPECT_TRUE(client_.Get(peer_.URL("/trickle")));
  EXPECT_EQ(beats.load(), seen);
  EXPECT_FALSE(TransferHeartbeat::Current());
}

TEST_F(HttpClientTest, StreamsHeadOnceThenBodyChunks) {
  std::string payload(3 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  peer_.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/x-big");
  });
  peer_.Start();
  int heads = 0;
  std::string got;
  ReplyStream stream;
  stream.on_head = [&](const HttpReply& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_type, "application/x-big");
    EXPECT_TRUE(got.empty()) << "body before head";
    return Error();
  };
  stream.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    return Error();
  };
  auto req = client_.NewRequest("GET", peer_.URL("/big"));
  ASSERT_TRUE(req);
  auto reply = req->Perform(stream);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_EQ(reply->status_line, "200 OK");
  EXPECT_TRUE(got == payload);
}

TEST_F(HttpClientTest, CallbackErrorAbortsAndComesBackUnchanged) {
  peer_.server().Get("/data", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "text/plain");
  });
  peer_.Start();
  for (bool fail_head : {true, false}) {
    SCOPED_TRACE(fail_head ? "head" : "body");
    size_t bytes = 0;
    ReplyStream stream;
    stream.on_head = [&](const HttpReply&) {
      return fail_head ? Error(ENOSPC, "disk full (head)") : Error();
    };
    stream.on_body = [&](std::string_view chunk) {
      bytes += chunk.size();
      return Error(ENOSPC, "disk full (body)");
    };
    auto req = client_.NewRequest("GET", peer_.URL("/data"));
    ASSERT_TRUE(req);
    auto reply = req->Perform(stream);
    ASSERT_FALSE(reply);
    EXPECT_EQ(req->failure(), HttpFailure::kCaller);
    EXPECT_TRUE(reply.error().Is(ENOSPC));
    EXPECT_EQ(reply.error().message(), fail_head ? "disk full (head)" : "disk full (body)");
    if (fail_head) {
      EXPECT_EQ(bytes, 0u);
    }
  }
}

TEST_F(HttpClientTest, GetFollowsRedirectAndSeesOnlyFinalReply) {
  peer_.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved page body", "text/html");
    res.set_header("Location", "/new");
    res.status = 302;
  });
  peer_.server().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "application/gzip");
  });
  peer_.server().Post("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Location", "/new");
    res.status = 302;
  });
  peer_.Start();
  int heads = 0;
  std::string got;
  ReplyStream stream;
  stream.on_head = [&](const HttpReply& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_type, "application/gzip");
    return Error();
  };
  stream.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    return Error();
  };
  auto req = client_.NewRequest("GET", peer_.URL("/old"));
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->Perform(stream));
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, "final");

  // Commands are never redirected.
  auto post = client_.Post(peer_.URL("/old"), "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status_line, "302 Found");
}

// Uploads are checked byte by byte as they arrive on the socket.
class FormUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }

  Fd WriteFile(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    auto out = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(out);
    EXPECT_TRUE(WriteAll(out->get(), content).ok());
    auto in = OpenFile(path, O_RDONLY);
    EXPECT_TRUE(in);
    return std::move(*in);
  }

  // Splits the one request the peer saw into its head fields and body.
  void TakeRequest() {
    auto requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& raw = requests[0];
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = raw.substr(0, end + 2);
    body_ = raw.substr(end + 4);
    auto field = [&](const std::string& name) {
      size_t pos = head.find("\r\n" + name + ": ");
      if (pos == std::string::npos) return std::string("<none>");
      pos += name.size() + 4;
      return head.substr(pos, head.find("\r\n", pos) - pos);
    };
    type_ = field("Content-Type");
    length_ = field("Content-Length");
    encoding_ = field("Transfer-Encoding");
  }

  testing::TempDir tmp_;
  std::filesystem::path dir_;
  testing::RawPeer peer_{
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
      "Connection: close\r\n\r\nstored"};
  HttpClient client_;
  std::string type_, length_, encoding_, body_;
};

TEST_F(FormUploadTest, SendsPartsInOrderWithKnownLength) {
  // File bytes that look like delimiters and line ends must pass unchanged.
  std::string content = "\r\n--not-a-boundary\r\n\0\xff\x01 end";
  content += std::string(100000, 'z');
  auto req = client_.NewRequest("POST", peer_.URL("/upload"));
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->AddFormField("data", "{\"Command\":\"X\"}").ok());
  ASSERT_TRUE(req->AddFormFile("file", "job.tar.gz", "application/octet-stream",
                               WriteFile("job.tar.gz", content), (dir_ / "job.tar.gz").string())
                  .ok());
  ASSERT_TRUE(req->AddFormField("after", "last").ok());
  auto reply = req->Perform();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "stored");

  TakeRequest();
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(type_.rfind(prefix, 0), 0u) << type_;
  std::string b = type_.substr(prefix.size());
  ASSERT_GE(b.size(), 16u);
  std::string want = "--" + b + "\r\n" +
                     "Content-Disposition: form-data; name=\"data\"\r\n\r\n"
                     "{\"Command\":\"X\"}\r\n" +
                     "--" + b + "\r\n" +
                     "Content-Disposition: form-data; name=\"file\"; filename=\"job.tar.gz\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     content + "\r\n" + "--" + b + "\r\n" +
                     "Content-Disposition: form-data; name=\"after\"\r\n\r\n"
                     "last\r\n" +
                     "--" + b + "--\r\n";
  EXPECT_TRUE(body_ == want) << body_.substr(0, 400);
  EXPECT_EQ(encoding_, "<none>");
  EXPECT_EQ(length_, std::to_string(want.size()));
}

TEST_F(FormUploadTest, FileNameCannotBreakTheHeaderLine) {
  auto req = client_.NewRequest("POST", peer_.URL("/upload"));
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->AddFormFile("file", "a\"b\r\nX: y.bin", "application/octet-stream",
                               WriteFile("plain", "x"), "plain")
                  .ok());
  ASSERT_TRUE(req->Perform());
  TakeRequest();
  EXPECT_NE(body_.find("filename=\"a%22b%0D%0AX: y.bin\"\r\n"), std::string::npos) << body_;
}

TEST_F(FormUploadTest, FileShrinkingWhileQueuedFailsAsUpload) {
  std::string path = (dir_ / "shrinks").string();
  auto req = client_.NewRequest("POST", peer_.URL("/upload"));
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->AddFormFile("file", "shrinks", "application/octet-stream",
                               WriteFile("shrinks", std::string(50000, 'a')), path)
                  .ok());
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  // The peer's reply may come before the upload is missed; either way the
  // transfer must fail rather than send a short part.
  auto reply = req->Perform();
  ASSERT_FALSE(reply);
  EXPECT_EQ(req->failure(), HttpFailure::kUpload);
  EXPECT_EQ(reply.error().message(), "read " + path + ": file shrank while being sent");
}

// One client serves many threads at once; each request gets its own answer.
TEST(HttpClientSharing, ConcurrentRequestsThroughOneClient) {
  // Keep-alive on, so the threads share pooled connections.
  TestPeer peer(/*keep_alive=*/true);
  peer.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  peer.Start();
  auto client = std::make_unique<HttpClient>();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto reply = client->Post(peer.URL("/echo"), body, "text/plain");
        if (reply && reply->body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
  client.reset();  // closes the pooled connections, so the peer stops at once
}

bool IsCloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A simulator started while a request is open must not inherit its socket.
TEST_F(HttpClientTest, ClientSocketsAreCloseOnExec) {
  int checked = 0;
  peer_.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  peer_.Start();
  ReplyStream stream;
  stream.on_head = [&](const HttpReply&) {
    // The client's own connection is the TCP socket whose local port is not
    // the server's (the server's listener and accepted sockets use its port).
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
      if (addr.sin_family != AF_INET || ntohs(addr.sin_port) == peer_.port()) continue;
      sockaddr_in peer{};
      len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      if (ntohs(peer.sin_port) != peer_.port()) continue;
      EXPECT_TRUE(IsCloexec(fd)) << "fd " << fd;
      ++checked;
    }
    return Error();
  };
  stream.on_body = [](std::string_view) { return Error(); };
  auto req = client_.NewRequest("GET", peer_.URL("/x"));
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->Perform(stream));
  EXPECT_GE(checked, 1);
}

// A peer that answers the first request on each connection and keeps the
// connection open, then closes it on the next request without a reply: what
// a dispatcher does when it drops an idle keep-alive connection just as a
// request arrives on it. Records the request line of every request read.
class DropsReusedConnection {
 public:
  DropsReusedConnection() {
    listen_fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DropsReusedConnection() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(listen_fd_);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct Conn {
    int fd;
    std::string in;
    int served = 0;
  };

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.push_back(Conn{fd, "", 0});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns_[i - 1];
        char buf[65536];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        while (TakeRequest(c)) {
          if (c.served++ > 0) {  // a reused connection: drop it unanswered
            ::close(c.fd);
            c.fd = -1;
            break;
          }
          static constexpr std::string_view kReply =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
          (void)!::write(c.fd, kReply.data(), kReply.size());
        }
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
    }
  }

  // Takes one whole request (head and Content-Length body) off c.in.
  bool TakeRequest(Conn& c) {
    size_t head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = c.in.substr(0, head_end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t cl = head.find("\r\ncontent-length:");
    size_t want = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17)));
    if (c.in.size() < want) return false;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(c.in.substr(0, c.in.find("\r\n")));
    }
    c.in.erase(0, want);
    return true;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;  // the serving thread's own
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A command that changes state at the peer (a Book, an end report) reaches
// it once, even when a connection kept alive from an earlier request dies
// as the command is sent on it: libcurl would repeat the command on a new
// connection by itself.
TEST(HttpClientResend, CommandIsNeverSentTwice) {
  struct Case {
    std::string name;
    std::string earlier;  // the request that leaves a connection in the cache
    bool form;            // the command as a multipart form, as end reports go
  } cases[] = {
      {"after a GET", "GET", false},
      {"after a POST", "POST", false},
      {"form after a GET", "GET", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DropsReusedConnection peer;
    HttpClient client;
    auto earlier = client.NewRequest(c.earlier, peer.URL("/queue"));
    ASSERT_TRUE(earlier);
    if (c.earlier == "POST") earlier->SetBody("{}", "application/json");
    ASSERT_TRUE(earlier->Perform());
    auto command = client.NewRequest("POST", peer.URL("/book"));
    ASSERT_TRUE(command);
    if (c.form) {
      ASSERT_TRUE(command->AddFormField("data", R"({"Command":"EndSimulation"})").ok());
    } else {
      command->SetBody(R"({"Command":"Book"})", "application/json");
    }
    (void)command->Perform();
    auto seen = peer.requests();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /book HTTP/1.1"), 1)
        << ::testing::PrintToString(seen);
  }
}

// Reading requests reuse a kept-alive connection as before.
TEST(HttpClientResend, GetReusesTheConnection) {
  DropsReusedConnection peer;
  HttpClient client;
  ASSERT_TRUE(client.Get(peer.URL("/a")));
  (void)client.Get(peer.URL("/b"));
  auto seen = peer.requests();
  // The second GET went on the first connection, was dropped and was
  // repeated by curl on a new one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /b HTTP/1.1"), 2)
      << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace velk
