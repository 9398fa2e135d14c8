// Sends a results archive the way the daemon's end report does (a "data"
// field, then the file streamed from disk as the "file" part, through the
// shared HTTP client) to a loopback sink that reads and drops the body.
// upload_bench.sh runs it against `curl -F` sending the same form.
//
//   multipart_send_bench sink               loopback sink; prints its port
//   multipart_send_bench send <url> <file>  upload <file> as the "file" part
//
// The sink answers one request at a time, honours "Expect: 100-continue"
// (curl asks for it before large bodies) and prints the body length of each
// request on standard output, so the script can check both sides sent it all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/http_client.h"

namespace {

using namespace velk;

bool SendText(int fd, std::string_view text) { return WriteAll(fd, text, "send").ok(); }

// The value of header `name` in `head` (the lines after the request line),
// or empty.
std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return "";
}

// Reads one request and drops its body; false when the connection broke.
bool DropOneRequest(int conn) {
  std::string head;
  char buf[1 << 17];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string length_text =
      HeaderValue(std::string_view(head).substr(0, end + 2), "Content-Length");
  if (length_text.empty()) {
    SendText(conn,
             "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  const unsigned long long length = std::strtoull(length_text.c_str(), nullptr, 10);
  if (strcasecmp(HeaderValue(std::string_view(head).substr(0, end + 2), "Expect").c_str(),
                 "100-continue") == 0 &&
      !SendText(conn, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  unsigned long long got = head.size() - (end + 4);
  while (got < length) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) return false;
    got += static_cast<unsigned long long>(n);
  }
  std::printf("%llu\n", length);
  std::fflush(stdout);
  const std::string body = R"({"Status":"success","Message":""})";
  return SendText(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

int Sink() {
  // A client that hangs up early must not end the sink.
  ::signal(SIGPIPE, SIG_IGN);
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("sink");
    return 1;
  }
  std::fprintf(stderr, "sink listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) DropOneRequest(conn.get());
  }
}

int Send(const std::string& url, const std::string& path) {
  auto file = OpenFile(path, O_RDONLY);
  if (!file) return std::fprintf(stderr, "send: %s\n", file.error().message().c_str()), 1;
  auto req = SharedHttpClient().NewRequest("POST", url);
  if (!req) return std::fprintf(stderr, "send: %s\n", req.error().message().c_str()), 1;
  Error err = req->AddFormField(
      "data",
      R"({"Command":"EndSimulation","Username":"vexd","SID":17,"Filename":"results.tar.gz","Message":""})");
  if (err.ok()) {
    err = req->AddFormFile("file", "results.tar.gz", "application/octet-stream", std::move(*file),
                           path);
  }
  ReplyStream discard{nullptr, [](std::string_view) { return Error(); }};
  auto reply = err.ok() ? req->Perform(discard) : Result<HttpReply>(err);
  if (!reply) return std::fprintf(stderr, "send: %s\n", reply.error().message().c_str()), 1;
  if (reply->status != 200) return std::fprintf(stderr, "send: status %d\n", reply->status), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc == 2) return Sink();
  if (mode == "send" && argc == 4) return Send(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: multipart_send_bench sink\n"
               "       multipart_send_bench send <url> <file>\n");
  return 2;
}
