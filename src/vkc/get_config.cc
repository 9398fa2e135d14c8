#include "vkc/get_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "common/http_helpers.h"
#include "common/logger.h"
#include "common/multipart.h"
#include "common/path.h"
#include "common/protocol.h"
#include "common/terminal_text.h"
#include "common/wire.h"
#include "vkc/decimal.h"

namespace velk::vkc {
namespace {

// The random decimal digits of a new file's name.
std::string randomDigits() {
  static_assert(sizeof(std::mt19937::result_type) >= 4);
  std::random_device seed;
  std::mt19937 rng(seed());
  return std::to_string(rng()) + std::to_string(rng());
}

// Creates `dir`/<prefix><digits><suffix> exclusively with permissions 0600.
Result<std::pair<Fd, std::string>> createExclusive(const std::string& dir, std::string_view prefix,
                                                   std::string_view suffix) {
  Error last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + randomDigits() + std::string(suffix);
    Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return std::make_pair(std::move(*fd), path);
    last = fd.error();
    if (!last.Is(EEXIST)) break;
  }
  return last;
}

Result<ConfigTarget> createTempConfig(const std::string& dir) {
  auto made = createExclusive(dir, "temp-config-", "");
  if (!made) return made.error();
  return ConfigTarget{std::move(made->first), made->second, "", true};
}

// What is at `path` now: nothing (nullopt), or its stat as seen through a
// descriptor that neither follows a final link nor opens the file for I/O,
// so a FIFO or device is not touched.
Result<std::optional<struct stat>> statInPlace(const std::string& path) {
  Result<Fd> fd = OpenFile(path, O_PATH | O_NOFOLLOW);
  if (!fd) {
    if (fd.error().Is(ENOENT)) return std::optional<struct stat>();
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::Sys(errno, "fstat", path);
  return std::optional<struct stat>(st);
}

// A file that this user may replace: a regular file of its own, not shared
// with another name through a hard link.
bool ownReplaceable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Replies that are not saved (JSON, errors) are kept in memory only up to
// this size; the "json" part too. What is beyond is of no use to anyone.
constexpr size_t kMaxKeptBody = 1 << 20;

void appendBounded(std::string& to, std::string_view data) {
  if (to.size() < kMaxKeptBody) to.append(data.substr(0, kMaxKeptBody - to.size()));
}

// The reading of one GetConfig reply as it streams in.
class ConfigReply {
 public:
  explicit ConfigReply(std::string tmp_dir) : tmp_dir_(std::move(tmp_dir)) {}

  // The callbacks for the transfer; they refer to this object.
  ReplyStream Stream() {
    return {[this](const HttpReply& head) { return OnHead(head); },
            [this](std::string_view chunk) { return OnBody(chunk); }};
  }

  // After the whole reply has arrived.
  void Finish() {
    if (stopped_) return;
    if (head_.status != 200) {
      Report(fmt::format("handleGetConfig: unexpected status code: {}, body: {}", head_.status,
                         body_));
      return;
    }
    if (reader_) {
      Error err = reader_->Finish();
      if (!err.ok()) Report("handleGetConfig: error reading multipart response: " + err.message());
      return;
    }
    if (head_.content_type.rfind("application/json", 0) != 0) return;
    Result<StatusResponse> reply = Decode<StatusResponse>(body_);
    if (!reply) {
      Report("handleGetConfig: error decoding response: " + reply.error().message());
    } else if (reply->Status != "success") {
      Report("Error: Response status: " + reply->Status);
      Report(reply->Message);
    }
  }

  // Removes a file whose part never ended; called once the command is done.
  void DiscardUnfinished() {
    if (file_) discardConfigTarget(*file_);
    file_.reset();
  }

  bool stopped() const { return stopped_; }

  // Prints `line` on a line of its own, after whatever was echoed.
  void Report(const std::string& line) {
    if (mid_line_) std::fputs("\n", stdout);
    mid_line_ = false;
    std::printf("%s\n", terminalSafe(line).c_str());
    std::fflush(stdout);
  }

 private:
  enum class Part { kSkip, kJson, kFile };

  Error OnHead(const HttpReply& head) {
    head_ = head;
    if (head.status != 200 || head.content_type.rfind("multipart/", 0) != 0) return {};
    std::optional<std::string> boundary = BoundaryFromContentType(head.content_type);
    if (!boundary) {
      Report("handleGetConfig: multipart reply without a boundary");
      return Stop();
    }
    reader_ = std::make_unique<MultipartReader>(*boundary, Handler());
    return {};
  }

  Error OnBody(std::string_view chunk) {
    if (!reader_) {
      appendBounded(body_, chunk);
      return {};
    }
    Error err = reader_->Feed(chunk);
    if (!err.ok() && !stopped_) {
      Report("handleGetConfig: error reading multipart response: " + err.message());
      return Stop();
    }
    return err;
  }

  MultipartReader::Handler Handler() {
    return {[this](const PartHeaders& h) { return OnPartBegin(h); },
            [this](std::string_view d) { return OnPartData(d); }, [this] { return OnPartEnd(); }};
  }

  // Ends the reading; the error aborts the transfer without a message of
  // its own, since the reason has been printed already.
  Error Stop() {
    stopped_ = true;
    return Error(ECANCELED, "get-config stopped");
  }

  Error OnPartBegin(const PartHeaders& headers) {
    std::optional<std::string> name = headers.FormName();
    part_ = Part::kSkip;
    if (name == "json") {
      part_ = Part::kJson;
      json_.clear();
    } else if (name == "file") {
      // One file per reply: a reply cannot make the client write several.
      if (file_seen_) {
        Report("handleGetConfig: more than one file in the reply; only the first is kept");
        return {};
      }
      file_seen_ = true;
      return BeginFile();
    }
    return {};
  }

  Error BeginFile() {
    Result<ConfigTarget> target = openConfigTarget(tmp_dir_, filename_);
    if (!target) {
      Report("unable to create a temporary file in directory " + tmp_dir_ + ": " +
             target.error().message());
      return Stop();
    }
    // The name came from the reply: shown terminal-safe like its content.
    std::string shown = terminalSafe(target->path);
    if (target->temporary) std::printf("Created temp file: %s\n", shown.c_str());
    std::printf("Created file: %s\n", shown.c_str());
    std::fflush(stdout);
    file_ = std::move(*target);
    package_ = filename_.ends_with(".gz");
    received_ = 0;
    echo_ = TerminalSafeStream();
    part_ = Part::kFile;
    terminal_failed_ = false;
    return {};
  }

  void Echo(std::string_view text) {
    if (terminal_failed_ || text.empty()) return;
    std::fflush(stdout);
    Error err = WriteAll(STDOUT_FILENO, text, "write /dev/stdout");
    if (!err.ok()) {
      // Shown once; the file is still written.
      Report("Error copying file to terminal: " + err.message());
      terminal_failed_ = true;
      return;
    }
    mid_line_ = text.back() != '\n';
  }

  Error OnPartData(std::string_view data) {
    if (part_ == Part::kJson) appendBounded(json_, data);
    if (part_ != Part::kFile) return {};
    received_ += data.size();
    if (!package_) Echo(echo_.Feed(data));
    std::string what = "write " + (file_->staging.empty() ? file_->path : file_->staging);
    Error err = WriteAll(file_->fd.get(), data, what);
    if (!err.ok()) {
      Report("handleGetConfig: failed to write config file: " + err.message());
      return Stop();
    }
    return {};
  }

  Error OnPartEnd() {
    if (part_ == Part::kJson) {
      Result<BookResponse> reply = Decode<BookResponse>(json_);
      if (!reply) {
        Report("handleGetConfig: failed to decode json part: " + reply.error().message());
        return Stop();
      }
      filename_ = reply->SimulationFilename;
    } else if (part_ == Part::kFile) {
      if (!package_) Echo(echo_.Finish());
      std::string path = file_->path;
      Error err = commitConfigTarget(*file_);
      file_.reset();
      if (!err.ok()) {
        Report("handleGetConfig: failed to write config file: " + err.message());
        return Stop();
      }
      if (package_) {
        std::printf("Received package: %s (%llu bytes)\n", terminalSafe(path).c_str(),
                    static_cast<unsigned long long>(received_));
      }
      std::fflush(stdout);
      mid_line_ = false;
      Logf("\n\nThis config file was written to: {}\n", terminalSafe(path));
    }
    part_ = Part::kSkip;
    return {};
  }

  std::string tmp_dir_;
  HttpReply head_;
  std::string body_;  // a reply that is not multipart
  std::unique_ptr<MultipartReader> reader_;
  Part part_ = Part::kSkip;
  std::string json_;                  // the "json" part so far
  std::string filename_;              // SimulationFilename of the last "json" part
  std::optional<ConfigTarget> file_;  // the file being received
  bool file_seen_ = false;
  bool package_ = false;  // the file is a package: counted, not echoed
  uint64_t received_ = 0;
  TerminalSafeStream echo_;
  bool mid_line_ = false;  // the echo ended without a line break
  bool terminal_failed_ = false;
  bool stopped_ = false;
};

}  // namespace

void handleGetConfig(const App& app, const CmdData& cmd, const std::string& id) {
  handleGetConfigIn(app, cmd, id, "/tmp");
}

void handleGetConfigIn(const App& app, const CmdData& cmd, const std::string& id,
                       const std::string& dir) {
  Result<int64_t> sid = parseInt64(id);
  if (!sid) {
    std::printf("Error converting %s to int64: %s\n", id.c_str(), sid.error().message().c_str());
    return;
  }
  std::string body = Encode(GetConfigRequest{"GetConfig", cmd.Username, *sid});
  ConfigReply reply(dir);
  HttpFailure failed_at = HttpFailure::kNone;
  HttpLimits limits = transferLimits(app);
  Result<HttpReply> head =
      PostJSONStream(app.DispatcherURL, body, reply.Stream(), &failed_at, &limits);
  if (!head && !reply.stopped()) {
    Error worded = WordHttpFailure(head.error(), failed_at,
                                   HttpFailureWords("handleGetConfig: failed to send request")
                                       .Request("handleGetConfig: failed to create request")
                                       .Receive("Error reading response body"));
    reply.Report(worded.message());
  } else if (head) {
    reply.Finish();
  }
  reply.DiscardUnfinished();
}

Result<ConfigTarget> openConfigTarget(const std::string& dir,
                                      std::string_view simulation_filename) {
  std::string_view base = LastElement(simulation_filename);
  if (base.empty() || base == "." || base == ".." || base == "/") return createTempConfig(dir);
  std::string path = dir + "/" + std::string(base);
  Result<std::optional<struct stat>> there = statInPlace(path);
  if (!there || (there->has_value() && !ownReplaceable(**there))) return createTempConfig(dir);
  auto staging = createExclusive(dir, ".get-config-", ".partial");
  if (!staging) return staging.error();
  if (there->has_value())
    ::fchmod(staging->first.get(), (**there).st_mode & 07777 & ~mode_t{06000});
  return ConfigTarget{std::move(staging->first), path, staging->second, false};
}

Error commitConfigTarget(ConfigTarget& target) {
  Error err = target.fd.Close();
  if (err.ok() && !target.staging.empty() &&
      ::rename(target.staging.c_str(), target.path.c_str()) != 0) {
    err = Error::Sys(errno, "rename", target.staging);
  }
  if (!err.ok()) ::unlink((target.staging.empty() ? target.path : target.staging).c_str());
  return err;
}

void discardConfigTarget(ConfigTarget& target) {
  (void)target.fd.Close();
  ::unlink((target.staging.empty() ? target.path : target.staging).c_str());
}

}  // namespace velk::vkc
