/*
 * Implements the pieces orvshell's main calls. RunStatus builds the /status reply from fixed
 * constructor values plus the atomic generation count that the run loop stores. ListOpenFds lists
 * inherited descriptors from /proc/self/fd. WriteResults leaves finrep.csv and simstats.csv in the
 * working directory. TellDispatcherExecuting posts one JSON note over cpp-httplib.
 */
#include "testbed/orvix/orvshell_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "testbed/orvix/clock_text.h"
#include "testbed/orvix/standin_files.h"

namespace velk::standin {

RunStatus::RunStatus(int64_t sid, std::string config_file, int64_t run_seconds)
    : sid_(sid),
      config_file_(std::move(config_file)),
      run_seconds_(run_seconds),
      started_(std::chrono::system_clock::now()) {}

std::string RunStatus::Json() const {
  using std::chrono::seconds;
  // Read once so every field below uses one count even if the run loop stores a new one mid-reply.
  int64_t done = completed_.load();
  auto now = std::chrono::system_clock::now();
  // Clamped at zero: with run_seconds_ 3 and done 3, remaining is 0 s and EstimatedCompletion
  // equals now.
  auto remaining = seconds(std::max<int64_t>(run_seconds_ - done, 0));
  nlohmann::ordered_json j;
  j["SID"] = sid_;
  j["ProgramStarted"] = Rfc3339Local(started_);
  j["RunDuration"] = DurationText(std::chrono::duration_cast<seconds>(now - started_));
  j["ConfigFile"] = config_file_;
  j["SimulationDateRange"] = "2024-01-02 - 2024-12-31";
  j["LoopCount"] = 1;
  j["GenerationsRequested"] = run_seconds_;
  // One loop is reported, complete only once done reaches run_seconds_; with 3 requested and 2
  // done it reads 0.
  j["CompletedLoops"] = done >= run_seconds_ ? 1 : 0;
  j["CompletedGenerations"] = done;
  j["ElapsedTimeLastGen"] = DurationText(seconds(1));
  j["EstimatedTimeRemaining"] = DurationText(remaining);
  j["EstimatedCompletion"] = Rfc3339Local(now + remaining);
  // A config path is arbitrary bytes; never let invalid UTF-8 throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> ListOpenFds() {
  std::vector<std::pair<int, std::string>> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {};
  // The directory stream holds a descriptor of its own that shows up in the listing; skipping it
  // leaves only what was open before.
  int own = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not terminate the buffer, so n gives the length; a link that cannot be read
    // shows as "?".
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds.emplace_back(fd, n < 0 ? "?" : std::string(target, static_cast<size_t>(n)));
  }
  ::closedir(dir);
  // Sorting the int pairs gives numeric order, e.g. 0,1,2,10, where string order would put 10
  // before 2.
  std::sort(fds.begin(), fds.end());
  std::vector<std::string> lines;
  for (auto& [fd, target] : fds) lines.push_back(std::to_string(fd) + " " + target);
  return lines;
}

Error WriteResults(int64_t sid, int64_t generations, int64_t result_bytes) {
  // finrep.csv is written in pieces so a large ResultBytes never sits in
  // memory whole; the rows repeat, which is all the daemon needs of them.
  auto fd = OpenFile("finrep.csv", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fd.error();
  std::string chunk = "Generation,Fitness,NetProfit,MaxDrawdown\n";
  // Builds at least 64 KiB of rows once; only prefixes of it are written, so memory stays bounded
  // whatever result_bytes is.
  for (int row = 1; chunk.size() < 65536; ++row) {
    chunk += std::to_string(row) + ",0." + std::to_string(500 + row % 400) + "," +
             std::to_string(1000 + row * 7 % 900) + ".25," + std::to_string(row % 97) + ".5\n";
  }
  // Writes exactly result_bytes: the default 1000 is one write of the chunk's first 1000 bytes,
  // which may end mid-row; 0 leaves an empty file.
  for (int64_t left = result_bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    if (Error err = WriteAll(fd->get(), std::string_view(chunk).substr(0, n), "write finrep.csv");
        !err.ok()) {
      return err;
    }
    left -= static_cast<int64_t>(n);
  }
  if (Error err = fd->Close(); !err.ok()) return err.Wrap("finrep.csv");
  return WriteLines("simstats.csv",
                    {"SID,Generations", std::to_string(sid) + "," + std::to_string(generations)});
}

Result<int> TellDispatcherExecuting(const std::string& dispatcher_url, int64_t sid,
                                    const std::string& estimate) {
  // Split "scheme://host:port/path" into the client's origin and a path.
  size_t scheme_end = dispatcher_url.find("://");
  size_t path_start =
      dispatcher_url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  std::string origin = dispatcher_url.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "" : dispatcher_url.substr(path_start);
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/standin/executing";

  httplib::Client client(origin);
  if (!client.is_valid()) return Error(EINVAL, "dispatcher URL not usable: " + dispatcher_url);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  client.set_write_timeout(5);
  nlohmann::ordered_json body;
  body["SID"] = sid;
  body["DtEstimate"] = estimate;
  auto res = client.Post(path, body.dump(), "application/json");
  // Only a transport failure is an error; any HTTP status, 4xx or 5xx included, is returned as a
  // value.
  if (!res) return Error(EIO, "POST " + origin + path + ": " + httplib::to_string(res.error()));
  return res->status;
}

}  // namespace velk::standin
