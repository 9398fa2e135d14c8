// Helpers for the daemon's unit tests: a fake dispatcher, blocks of
// loopback ports, a fake launcher; the shared ones (temporary directories,
// the captured log, loopback peers) come from their own headers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/logger.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_peer.h"

extern char** environ;

namespace velk::vexd::testing {

using ::velk::testing::Exists;
using ::velk::testing::LogCapture;
using ::velk::testing::OnPort;
using ::velk::testing::ReadFile;
using ::velk::testing::TempDir;
using ::velk::testing::TestPeer;
using ::velk::testing::WriteFile;

// Polls `pred` every 10 ms until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A socket option setter for test servers: SO_REUSEADDR only, never
// SO_REUSEPORT, so no second process can share a test port.
inline void ReuseAddrOnly(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// A block of consecutive loopback ports held by bound sockets that do not
// listen: a connect to any of them is refused until the test releases the
// port and starts a server on it.
class PortBlock {
 public:
  explicit PortBlock(int count) {
    std::mt19937 rng(std::random_device{}());
    for (int tries = 0; tries < 200 && fds_.empty(); ++tries) {
      int base = 20000 + static_cast<int>(rng() % 30000);
      std::vector<int> fds;
      for (int i = 0; i < count; ++i) {
        int fd = Bind(base + i);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      if (static_cast<int>(fds.size()) == count) {
        base_ = base;
        fds_ = std::move(fds);
      } else {
        for (int fd : fds) close(fd);
      }
    }
  }
  ~PortBlock() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int base() const { return base_; }
  int last() const { return base_ + static_cast<int>(fds_.size()) - 1; }
  // Frees port base()+i for a server of the test's own.
  void Release(int i) {
    close(fds_[i]);
    fds_[i] = -1;
  }
  // Makes port base()+i accept connections that are never answered.
  void Silent(int i) { listen(fds_[i], 16); }

 private:
  static int Bind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ReuseAddrOnly(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int base_ = 0;
  std::vector<int> fds_;
};

// One request as the fake dispatcher saw it. For a multipart upload the
// parts are listed in order of arrival.
struct Received {
  std::string content_type;
  std::string body;  // raw bytes; empty for a multipart form, which comes as parts
  struct Part {
    std::string disposition;  // always "form-data": httplib reads form parts only
    std::string name;
    std::string filename;
    std::string content_type;
    std::string data;
  };
  std::vector<Part> parts;
  bool multipart_ok = false;  // the body parsed as a complete multipart body
};

// The dispatcher's command endpoint on loopback: POST /command. Every
// request is recorded; `respond` decides the reply (200 with an empty JSON
// object by default).
class FakeDispatcher {
 public:
  using Responder = std::function<void(const Received&, httplib::Response&)>;

  FakeDispatcher() {
    server_.server().Post("/command", [this](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
      Received got;
      got.content_type = req.get_header_value("Content-Type");
      if (req.is_multipart_form_data()) {
        // httplib reads form bodies only part by part; the parts keep their
        // order of arrival.
        got.multipart_ok = reader(
            [&](const httplib::MultipartFormData& file) {
              got.parts.push_back({"form-data", file.name, file.filename, file.content_type, ""});
              return true;
            },
            [&](const char* data, size_t n) {
              got.parts.back().data.append(data, n);
              return true;
            });
      } else {
        reader([&](const char* data, size_t n) {
          got.body.append(data, n);
          return true;
        });
      }
      Responder respond;
      {
        std::lock_guard lock(mu_);
        received_.push_back(got);
        respond = respond_;
      }
      if (respond) {
        respond(got, res);
      } else {
        res.set_content("{}", "application/json");
      }
    });
    server_.Start();
  }
  std::string url() const { return server_.URL("/command"); }
  void Respond(Responder r) {
    std::lock_guard lock(mu_);
    respond_ = std::move(r);
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return received_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Received> received_;
  Responder respond_;
  ::velk::testing::TestPeer server_;  // last: stopped first, before the members its handler uses
};

// A responder for a dispatcher that took the request and never answers: it
// holds the reply until `release` is made ready (or destroyed, or 60 s pass).
inline FakeDispatcher::Responder Hang(std::shared_future<void> release) {
  return [release](const Received&, httplib::Response& res) {
    release.wait_for(std::chrono::seconds(60));
    res.status = 503;
  };
}

// While alive, requests of the shared HTTP client give up after `stall`
// without a byte instead of minutes, so a hung peer costs a test seconds.
class ShortStall {
 public:
  explicit ShortStall(std::chrono::seconds stall) : saved_(SharedHttpClient().DefaultLimits()) {
    HttpLimits limits = saved_;
    limits.stall = stall;
    SharedHttpClient().SetDefaultLimits(limits);
  }
  ~ShortStall() { SharedHttpClient().SetDefaultLimits(saved_); }
  ShortStall(const ShortStall&) = delete;
  ShortStall& operator=(const ShortStall&) = delete;

 private:
  HttpLimits saved_;
};

// A process that looks like a job's launcher: argv[0] is `program`, its
// arguments hold "-SID <sid>", and it works in `workDir`. It is a shell
// that idles until killed, or for 60 s at most, so that a test that dies
// leaves none behind for long; the object kills and reaps it when it goes
// away. Its output goes nowhere, so it holds no pipe of the test's open.
class FakeLauncher {
 public:
  FakeLauncher(const std::string& program, int64_t sid, const std::string& workDir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string sid_text = std::to_string(sid);
    // "-SID" and the SID become $0 and $1 of the script.
    std::vector<std::string> args = {program, "-c",
                                     "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done",
                                     "-SID", sid_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/bin/sh", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn may return before the child has run its exec (the
    // sanitizers' interceptors do): until then /proc shows the test's own
    // arguments. Wait until the process table shows the launcher.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !ShowsProgram(program) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FakeLauncher() { Kill(); }
  FakeLauncher(const FakeLauncher&) = delete;
  FakeLauncher& operator=(const FakeLauncher&) = delete;

  pid_t pid() const { return pid_; }
  // Kills and reaps it: from here on it has ended.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

 private:
  bool ShowsProgram(const std::string& program) const {
    std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    return first == program;
  }

  pid_t pid_ = 0;
};

}  // namespace velk::vexd::testing
