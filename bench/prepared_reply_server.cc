// The baseline server of bench/vkc_list_bench.sh: answers every POST to
// /command with one reply read from a file at start, held in memory and sent
// as it is (status 200, application/json). It does no work of its own per
// request beyond reading the request and writing those bytes, so a client
// timed against it shows its own cost, not the server's.
//
//   prepared_reply_server REPLY_FILE
//
// Listens on a free loopback port and prints "prepared reply server
// listening on 127.0.0.1:PORT"; runs until it is killed.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/svc_reply.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: prepared_reply_server REPLY_FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "prepared_reply_server: cannot read %s\n", argv[1]);
    return 1;
  }
  httplib::Server server;
  velk::UseExclusivePort(server);
  server.Post("/command", [&reply](const httplib::Request&, httplib::Response& res) {
    // Sent from the one copy in memory, piece by piece as the socket takes it.
    res.set_content_provider(reply.size(), "application/json",
                             [&reply](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(reply.data() + offset, length);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    std::fprintf(stderr, "prepared_reply_server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("prepared reply server listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
