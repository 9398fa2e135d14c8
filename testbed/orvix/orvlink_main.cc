// orvlink: stand-in for the simulator product's helper. It listens on the
// first free port from 8101 to 8110 and exits, with status 0, when asked
// through GET or POST /shutdown (the daemon asks every such port before it
// installs a new simulator).
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "common/logger.h"
#include "testbed/orvix/port_range.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: orvlink\n");
    return std::string(argv[1]) == "-h" ? 0 : 2;
  }
  velk::SetLogFd(STDOUT_FILENO);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;  // guarded by mu; set by a server thread, read by main

  httplib::Server server;
  auto shutdown = [&](const httplib::Request& req, httplib::Response& res) {
    velk::Logf("orvlink: {} /shutdown: exiting", req.method);
    res.set_content("orvlink shutting down\n", "text/plain");
    std::lock_guard lock(mu);
    asked = true;
    cv.notify_one();
  };
  server.Get("/shutdown", shutdown);
  // A POST without Content-Length has no body, but cpp-httplib would read
  // one until the client hangs up; a handler with a content reader that is
  // never called answers at once.
  server.Post("/shutdown", [&](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader&) { shutdown(req, res); });
  auto port = velk::standin::BindFirstFreePort(server, "127.0.0.1", 8101, 8110);
  if (!port) velk::Fatalf("orvlink: {}", port.error().message());
  std::thread listener([&server] { server.listen_after_bind(); });
  velk::Logf("orvlink: listening on 127.0.0.1:{}", *port);

  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return asked; });
  lock.unlock();
  // stop() lets the thread that answered finish its reply before
  // listen_after_bind() returns.
  server.stop();
  listener.join();
  return 0;
}
