/*
 * Tests the HTTP helpers that post to the dispatcher: SendRequestBody for plain JSON,
 * SendMultipartRequestBody for a JSON part plus a file, PostJSONStream for streamed replies, and
 * WordHttpFailure for wording a failure stage. Each test stands up a local peer and points the
 * helper at its URL. TestPeer is an httplib server with test handlers, and RawPeer is built from a
 * canned raw reply and keeps the raw requests it received. SendRequestBody reports problems on
 * stdout, so its calls are wrapped in StdoutCapture. The other helpers return errors that are
 * checked by message and errno.
 */
#include "common/http_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "common/fd.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "test_peer.h"

namespace velk {
namespace {

using testing::ClosedPort;
using testing::RawPeer;
using testing::TestPeer;
using ::velk::testing::StdoutCapture;

// Uses ClosedPort() so the connect is expected to be refused; no request ever reaches a server.
std::string RefusedURL() { return "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/command"; }

// One handler picks its case from the number in the path, so a single server covers every status.
// Only 200 yields a value, and an empty 200 body is still a reply, not nullopt.
TEST(SendRequestBody, OnlyStatus200IsAnAnswer) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> want;
    std::string printed;
  };
  const Case cases[] = {
      {200, "{\"Status\":\"success\"}", "{\"Status\":\"success\"}", ""},
      {200, "", "", ""},  // an empty reply, not no reply
      {201, "{\"ok\":1}", std::nullopt, "Received non-OK HTTP status: 201 Created\n"},
      {404, "404 page", std::nullopt, "Received non-OK HTTP status: 404 Not Found\n"},
      {500, "", std::nullopt, "Received non-OK HTTP status: 500 Internal Server Error\n"},
  };
  std::string seen_type, seen_body;
  TestPeer peer;
  // The regex captures the case index, so "/3/command" selects the 404 case.
  peer.server().Post(R"(/(\d+)/command)", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    const Case& c = cases[std::stoi(req.matches[1])];
    // Content is set only for a nonempty body, so the empty 200 and 500 replies carry no content.
    if (!c.body.empty()) res.set_content(c.body, "application/json");
    res.status = c.status;
  });
  peer.Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.status);
    StdoutCapture capture;
    auto got = SendRequestBody(peer.URL("/" + std::to_string(i) + "/command"),
                               "{\"Command\":\"GetActiveQueue\",\"Username\":\"u\",\"Data\":null}");
    // Stdout must match exactly: nothing for a 200, and one status line with its reason phrase
    // otherwise.
    EXPECT_EQ(capture.Finish(), c.printed);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(seen_type, "application/json");
    EXPECT_EQ(seen_body, "{\"Command\":\"GetActiveQueue\",\"Username\":\"u\",\"Data\":null}");
  }
}

// With nothing listening, the call yields nullopt and prints one line that starts with the sending
// step and carries the connect error.
TEST(SendRequestBody, DispatcherDownPrintsSendingError) {
  StdoutCapture capture;
  auto got = SendRequestBody(RefusedURL(), "{}");
  std::string printed = capture.Finish();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(printed.rfind("Error sending request: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("connect: connection refused"), std::string::npos) << printed;
  // The first newline being the last character proves exactly one line was printed.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
}

// Each reply promises 100 body bytes but sends fewer. For a 200 the short read is a reading error.
// For a 404 the status line is the only line printed.
TEST(SendRequestBody, ReplyCutShortPrintsReadingErrorOnlyFor200) {
  struct Case {
    const char* reply;
    const char* printed_prefix;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", "Error reading response: "},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\ncut",
       "Received non-OK HTTP status: 404 Not Found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    RawPeer peer(c.reply);
    StdoutCapture capture;
    auto got = SendRequestBody(peer.URL("/command"), "{}");
    std::string printed = capture.Finish();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(printed.rfind(c.printed_prefix, 0), 0u) << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
  }
}

// A peer that sends more than any command's reply can be is cut off instead
// of filling memory.
TEST(SendRequestBody, BodyIsBounded) {
  // Advertises one MiB past kMaxReplyBody and keeps writing spaces, so the client must stop at its
  // limit rather than read it all.
  TestPeer peer;
  peer.server().Post("/command", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kMaxReplyBody + (1 << 20), "application/json",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string chunk(64 << 10, ' ');
                               (void)offset;
                               // The offset is ignored because every chunk is identical, and
                               // writing at most length bytes never exceeds what the sink asked
                               // for.
                               return sink.write(chunk.data(), std::min(length, chunk.size()));
                             });
  });
  peer.Start();
  StdoutCapture capture;
  auto got = SendRequestBody(peer.URL("/command"), "{}");
  std::string printed = capture.Finish();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(printed.rfind("Error reading response: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("reply larger than 64 MiB"), std::string::npos) << printed;
}

// Four threads each send 20 distinct bodies to a keep-alive echo server. good reaches 80 only if
// every caller got back its own body.
TEST(SendRequestBody, ServesConcurrentCallers) {
  TestPeer peer(/*keep_alive=*/true);
  peer.server().Post("/command", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  peer.Start();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string body = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        if (SendRequestBody(peer.URL("/command"), body) == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

class MultipartRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ / "sub");
  }

  // Creates or truncates rel under dir_ and returns the full path; a failed open or write is
  // recorded but the path is still returned.
  std::string WriteFile(const std::string& rel, const std::string& content) {
    std::string path = (dir_ / rel).string();
    auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(fd);
    EXPECT_TRUE(WriteAll(fd->get(), content).ok());
    return path;
  }

  testing::TempDir tmp_;
  std::filesystem::path dir_;
};

// The file holds a NUL, CRLF and a line shaped like a boundary delimiter, then 70000 filler bytes,
// to show the body goes out byte for byte. The length 11 keeps the bytes after the NUL.
TEST_F(MultipartRequestTest, SendsDataThenFileByteForByte) {
  std::string content("\x1f\x8b\x08\0\r\n--x\r\n", 11);
  content += std::string(70000, 'q');
  std::string path = WriteFile("sub/job.tar.gz", content);
  const std::string json = "{\"Command\":\"NewSimulation\",\"Username\":\"u\",\"Data\":{}}";
  RawPeer peer("HTTP/1.1 201 Created\r\nContent-Length: 8\r\n\r\naccepted");
  auto got = SendMultipartRequestBody(peer.URL("/command"), json, path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "accepted");

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0];
  const std::string key = "\r\nContent-Type: multipart/form-data; boundary=";
  size_t at = raw.find(key);
  ASSERT_NE(at, std::string::npos) << raw.substr(0, 300);
  // The boundary runs from the header key to the end of that line; the body is everything after
  // the first blank line.
  std::string b = raw.substr(at + key.size(), raw.find("\r\n", at + 2) - at - key.size());
  std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
  // Expected order: the data part, then the file part named by its base name with octet-stream
  // type, then the closing delimiter.
  std::string want =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" + json + "\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"job.tar.gz\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      content + "\r\n--" + b + "--\r\n";
  EXPECT_TRUE(body == want) << body.substr(0, 300);
  EXPECT_EQ(raw.rfind("POST /command HTTP/1.1\r\n", 0), 0u);
}

// An independent multipart parser (cpp-httplib's) reads the same form.
TEST_F(MultipartRequestTest, FormReadsBackWithAnotherParser) {
  std::string path = WriteFile("data.json5", "{name: 'x'}\n");
  std::vector<httplib::MultipartFormData> parts;
  TestPeer peer;
  // With a ContentReader the first callback opens a part with its headers and the second appends
  // content to the last part opened.
  peer.server().Post("/command", [&](const httplib::Request&, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    reader(
        [&](const httplib::MultipartFormData& file) {
          parts.push_back(file);
          return true;
        },
        [&](const char* data, size_t n) {
          parts.back().content.append(data, n);
          return true;
        });
    res.set_content("ok", "text/plain");
  });
  peer.Start();
  auto got = SendMultipartRequestBody(peer.URL("/command"), "{\"a\":1}", path);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "data");
  // The data part has no filename and no content type; the file part has both.
  EXPECT_EQ(parts[0].filename, "");
  EXPECT_EQ(parts[0].content_type, "");
  EXPECT_EQ(parts[0].content, "{\"a\":1}");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "data.json5");
  EXPECT_EQ(parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(parts[1].content, "{name: 'x'}\n");
}

TEST_F(MultipartRequestTest, AcceptsOnly200And201) {
  struct Case {
    const char* reply;
    std::optional<std::string> body;
    const char* error;
  };
  // Only 200 and 201 return the body, even an empty one. Any other status, 202 included, fails
  // with a lower-case message naming the status line.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", ""},
      {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "", ""},
      {"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", std::nullopt,
       "received non-OK HTTP status: 202 Accepted"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", std::nullopt,
       "received non-OK HTTP status: 404 Not Found"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", std::nullopt,
       "received non-OK HTTP status: 500 Internal Server Error"},
  };
  std::string path = WriteFile("f.json5", "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    RawPeer peer(c.reply);
    auto got = SendMultipartRequestBody(peer.URL("/command"), "{}", path);
    if (c.body) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Problems with the file show before any byte goes to the dispatcher.
TEST_F(MultipartRequestTest, FileProblemsFailBeforeAnyTraffic) {
  struct Case {
    std::string path;
    int kind;
    std::string error;
  };
  // A missing path fails at open with ENOENT, while a directory opens and fails at its first read
  // with EISDIR, so each message names a different step.
  std::string missing = (dir_ / "missing.tar.gz").string();
  std::string directory = (dir_ / "sub").string();
  const Case cases[] = {
      {missing, ENOENT, "error opening file: open " + missing + ": no such file or directory"},
      {directory, EISDIR, "error copying file content: read " + directory + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto got = SendMultipartRequestBody(peer.URL("/command"), "{}", c.path);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(c.kind));
    EXPECT_EQ(got.error().message(), c.error);
    // No request reached the peer, so the file was checked before sending.
    EXPECT_TRUE(peer.requests().empty());
  }
}

// Each transport step has its own prefix. A refused connect keeps ECONNREFUSED under "error
// sending request", a scheme-less URL fails at creation, and a short body fails at reading.
TEST_F(MultipartRequestTest, TransportFailuresNameTheStep) {
  std::string path = WriteFile("f.json5", "{}");
  auto refused = SendMultipartRequestBody(RefusedURL(), "{}", path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ECONNREFUSED));
  EXPECT_EQ(refused.error().message().rfind("error sending request: ", 0), 0u);
  EXPECT_NE(refused.error().message().find("connect: connection refused"), std::string::npos);

  auto bad_url = SendMultipartRequestBody("no-scheme at all", "{}", path);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message().rfind("error creating request: ", 0), 0u)
      << bad_url.error().message();

  RawPeer cut("HTTP/1.1 201 Created\r\nContent-Length: 50\r\n\r\nshort");
  auto broken = SendMultipartRequestBody(cut.URL("/command"), "{}", path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("error reading response: ", 0), 0u)
      << broken.error().message();
}

// Any status, here 503, goes to on_head, and the body streams to on_body. where records the stage:
// kNone on success, kSend for a refused connect, or kCaller when a callback fails, with that
// callback's message returned unchanged.
TEST(PostJSONStream, HandsOverAnyStatusAndSaysWhereItFailed) {
  TestPeer peer;
  peer.server().Post("/command", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy: " + req.body, "text/plain");
  });
  peer.Start();
  HttpReply head;
  std::string body;
  ReplyStream stream;
  stream.on_head = [&](const HttpReply& h) {
    head = h;
    return Error();
  };
  stream.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return Error();
  };
  HttpFailure where = HttpFailure::kCaller;
  auto reply = PostJSONStream(peer.URL("/command"), "{\"Command\":\"Book\"}", stream, &where);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(where, HttpFailure::kNone);
  EXPECT_EQ(head.status, 503);
  EXPECT_EQ(head.status_line, "503 Service Unavailable");
  EXPECT_EQ(head.content_type, "text/plain");
  EXPECT_EQ(body, "busy: {\"Command\":\"Book\"}");

  auto refused = PostJSONStream(RefusedURL(), "{}", stream, &where);
  ASSERT_FALSE(refused);
  EXPECT_EQ(where, HttpFailure::kSend);
  EXPECT_TRUE(refused.error().Is(ECONNREFUSED));

  stream.on_body = [](std::string_view) { return Error(EBADMSG, "multipart: missing boundary"); };
  auto rejected = PostJSONStream(peer.URL("/command"), "{}", stream, &where);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(where, HttpFailure::kCaller);
  EXPECT_EQ(rejected.error().message(), "multipart: missing boundary");
}

// The constructor sets the send wording and other stages may override it. A stage left unset falls
// back to the send wording, and an empty wording leaves the cause bare.
TEST(WordHttpFailure, WordsEachStageAsTheCallerSays) {
  const HttpFailureWords words = HttpFailureWords("failed to send request")
                                     .Request("failed to create request")
                                     .Receive("")
                                     .Caller("failed to decode reply");
  struct Case {
    HttpFailure stage;
    const char* want;
  };
  const Case cases[] = {
      {HttpFailure::kRequest, "failed to create request: cause"},
      {HttpFailure::kSend, "failed to send request: cause"},
      {HttpFailure::kNone, "failed to send request: cause"},
      {HttpFailure::kUpload, "failed to send request: cause"},  // unset: worded as a send
      {HttpFailure::kReceive, "cause"},                         // empty: passed up as it came
      {HttpFailure::kCaller, "failed to decode reply: cause"},
  };
  // Rephrase gives the cause a plain message but keeps its errno, so each case checks both the
  // prefix and that ECONNREFUSED survives.
  const Error cause = Error::Sys(ECONNREFUSED, "connect").Rephrase("cause");
  for (const Case& c : cases) {
    Error got = WordHttpFailure(cause, c.stage, words);
    EXPECT_EQ(got.message(), c.want) << static_cast<int>(c.stage);
    EXPECT_TRUE(got.Is(ECONNREFUSED));
    EXPECT_EQ(got.sys_errno(), ECONNREFUSED);
  }
  EXPECT_EQ(HttpFailureWords("s").Upload("u").For(HttpFailure::kUpload), "u");
}

}  // namespace
}  // namespace velk
