// Receives a multipart reply with a large file part through the streaming
// path (PostJSONStream -> MultipartReader -> file), as the daemon receives a
// booked job package. multipart_bench.sh runs it against `curl -o`.
//
//   multipart_recv_bench serve <MiB>        loopback server; prints its port
//   multipart_recv_bench recv <url> <file>  receive the "file" part into <file>
//   multipart_recv_bench verify <file> <MiB>  check the saved bytes
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/fd.h"
#include "common/http_helpers.h"
#include "common/multipart.h"
#include "common/svc_reply.h"

namespace {

using namespace velk;

// Boundary of the served reply, written into its Content-Type and used to build the near-delimiter
// in Block(); Recv reads the boundary back from the reply header instead of from this constant.
constexpr const char* kBoundary = "9a3f1c0e5b7d2e4f6a8c0b1d3e5f7a9c";

// The file part repeats a 1 MiB block; each 4 KiB of it opens with a line
// that starts like a delimiter, so the reader holds back and releases
// look-alikes all the time.
const std::string& Block() {
  static const std::string block = [] {
    std::string near = std::string("\r\n--") + kBoundary;
    // Dropping the last byte leaves a line that matches a real delimiter in all but its final
    // byte, so the reader cannot tell it apart until that byte arrives.
    near.pop_back();
    std::string b(1 << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) {
      // The first near.size() bytes of every 4096-byte window are the near-delimiter, and the rest
      // is a fixed function of the index, so Verify can rebuild any byte from its offset alone.
      b[i] = (i % 4096) < near.size() ? near[i % 4096] : static_cast<char>((i * 131) ^ (i >> 9));
    }
    return b;
  }();
  return block;
}

int Serve(uint64_t mib) {
  // MiB to bytes, e.g. 3 gives 3145728.
  const uint64_t size = mib << 20;
  const std::string head =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"json\"\r\n"
      "Content-Type: application/json\r\n\r\n"
      "{\"Status\":\"success\",\"Message\":\"\",\"SID\":17,"
      "\"SimulationFilename\":\"job.tar.gz\"}\r\n--" +
      kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"job.tar.gz\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  // The full length is known before the first byte is sent, so the provider can promise an exact
  // body size.
  const uint64_t total = head.size() + size + tail.size();
  httplib::Server server;
  UseExclusivePort(server);
  server.Post("/command", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        total, std::string("multipart/form-data; boundary=") + kBoundary,
        [&](size_t offset, size_t length, httplib::DataSink& sink) {
          // Serves from the precomputed pieces: never the whole body in memory.
          if (offset < head.size()) {
            // Writes at most the rest of the head; the next call starts where this write stopped.
            sink.write(head.data() + offset, std::min<size_t>(length, head.size() - offset));
          } else if (offset < head.size() + size) {
            uint64_t at = offset - head.size();
            size_t in_block = at % Block().size();
            // The cap is the smallest of the request, the rest of this block and the rest of the
            // file part. For example, at = 1.5 MiB gives in_block = 512 KiB, so at most 512 KiB is
            // written, ending at the block's end.
            size_t n = std::min<uint64_t>({length, Block().size() - in_block, size - at});
            sink.write(Block().data() + in_block, n);
          } else {
            // Offset inside the closing delimiter.
            uint64_t at = offset - head.size() - size;
            sink.write(tail.data() + at, std::min<size_t>(length, tail.size() - at));
          }
          return true;
        });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  // The port is printed and flushed so the driving script can read it before the server starts
  // blocking.
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

int Recv(const std::string& url, const std::string& path) {
  Fd file;
  std::string current;
  // The reader is empty until on_head supplies the boundary; on_body depends on on_head having run
  // first.
  std::optional<MultipartReader> reader;
  MultipartReader::Handler h;
  h.on_part_begin = [&](const PartHeaders& headers) -> Error {
    current = headers.FormName().value_or("");
    // Parts other than "file" are skipped, and the other handlers check `current` to ignore their
    // data as well.
    if (current != "file") return {};
    // O_TRUNC makes a rerun replace an older file instead of leaving stale bytes after the new
    // ones.
    auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return fd.error();
    file = std::move(*fd);
    return {};
  };
  h.on_part_data = [&](std::string_view data) -> Error {
    return current == "file" ? WriteAll(file.get(), data) : Error();
  };
  // Closing at the part's end lets a close failure surface as the part's error.
  h.on_part_end = [&]() { return current == "file" ? file.Close() : Error(); };
  ReplyStream stream;
  stream.on_head = [&](const HttpReply& head) -> Error {
    auto boundary = BoundaryFromContentType(head.content_type);
    if (!boundary) return Error(EBADMSG, "reply is not multipart: " + head.content_type);
    reader.emplace(*boundary, h);
    return {};
  };
  stream.on_body = [&](std::string_view chunk) { return reader->Feed(chunk); };
  auto reply = PostJSONStream(url, R"({"Command":"Book","Username":"vexd","Data":null})", stream);
  // Finish runs only when the transfer itself succeeded, so the reader gets its end-of-input
  // check.
  Error err = reply ? reader->Finish() : reply.error();
  if (!err.ok()) {
    std::fprintf(stderr, "recv: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

int Verify(const std::string& path, uint64_t mib) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return std::fprintf(stderr, "%s\n", fd.error().message().c_str()), 1;
  std::string buf(Block().size(), '\0');
  uint64_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      // Compares against the repeating block by absolute offset, e.g. byte 1048577 must equal
      // Block()[1].
      if (buf[i] != Block()[(got + i) % Block().size()]) {
        std::fprintf(stderr, "verify: byte %llu differs\n",
                     static_cast<unsigned long long>(got + i));
        return 1;
      }
    }
    got += n;
  }
  // Checked after the content, so a file that matches but is short or long still fails.
  if (got != (mib << 20)) {
    std::fprintf(stderr, "verify: %llu bytes, want %llu\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(mib << 20));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // strtoull turns non-numeric text into 0.
  if (mode == "serve" && argc == 3) return Serve(std::strtoull(argv[2], nullptr, 10));
  if (mode == "recv" && argc == 4) return Recv(argv[2], argv[3]);
  if (mode == "verify" && argc == 4) return Verify(argv[2], std::strtoull(argv[3], nullptr, 10));
  std::fprintf(stderr, "usage: %s serve <MiB> | recv <url> <file> | verify <file> <MiB>\n",
               argv[0]);
  return 2;
}
