#include "vkc/get_config.h"

#include <fcntl.h>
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
#include "common/wire.h"
#include "vkc/decimal.h"

namespace velk::vkc {
namespace {

// Opens `path` for writing only if it is (or becomes) a regular file of its
// own: O_NOFOLLOW refuses a link as the last element, O_NONBLOCK keeps a
// FIFO without a reader from stalling the open, and fstat rejects whatever
// else opened.
Result<Fd> openRegularForWrite(const std::string& path) {
  Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::Sys(errno, "fstat", path);
  if (!S_ISREG(st.st_mode)) return Error(EINVAL, "open " + path + ": not a regular file");
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<ConfigTarget> createTempConfig(const std::string& dir) {
  std::random_device seed;
  std::mt19937 rng(seed());
  Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + "/temp-config-" + std::to_string(rng());
    Result<Fd> fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return ConfigTarget{std::move(*fd), path, true};
    last = fd.error();
    if (!last.Is(EEXIST)) break;
  }
  return last;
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
      std::printf("handleGetConfig: unexpected status code: %d, body: %s\n", head_.status,
                  body_.c_str());
      return;
    }
    if (reader_) {
      Error err = reader_->Finish();
      if (!err.ok())
        std::printf("handleGetConfig: error reading multipart response: %s\n",
                    err.message().c_str());
      return;
    }
    if (head_.content_type.rfind("application/json", 0) != 0) return;
    Result<StatusResponse> reply = Decode<StatusResponse>(body_);
    if (!reply) {
      std::printf("handleGetConfig: error decoding response: %s\n",
                  reply.error().message().c_str());
    } else if (reply->Status != "success") {
      std::printf("Error: Response status: %s\n%s\n", reply->Status.c_str(),
                  reply->Message.c_str());
    }
  }

  // Closes every file written; called once the command is done.
  void CloseFiles() {
    for (ConfigTarget& target : files_) {
      Error err = target.fd.Close();
      if (!err.ok()) std::printf("Error closing file: %s\n", err.message().c_str());
    }
    files_.clear();
  }

  bool stopped() const { return stopped_; }

 private:
  enum class Part { kSkip, kJson, kFile };

  Error OnHead(const HttpReply& head) {
    head_ = head;
    if (head.status != 200 || head.content_type.rfind("multipart/", 0) != 0) return {};
    std::optional<std::string> boundary = BoundaryFromContentType(head.content_type);
    if (!boundary) {
      std::printf("handleGetConfig: multipart reply without a boundary\n");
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
      std::printf("handleGetConfig: error reading multipart response: %s\n", err.message().c_str());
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
      return BeginFile();
    }
    return {};
  }

  Error BeginFile() {
    Result<ConfigTarget> target = openConfigTarget(tmp_dir_, filename_);
    if (!target) {
      std::printf("unable to create a temporary file in directory %s: %s\n", tmp_dir_.c_str(),
                  target.error().message().c_str());
      return Stop();
    }
    if (target->temporary) std::printf("Created temp file: %s\n", target->path.c_str());
    std::printf("Created file: %s\n", target->path.c_str());
    std::fflush(stdout);
    files_.push_back(std::move(*target));
    part_ = Part::kFile;
    terminal_failed_ = false;
    return {};
  }

  Error OnPartData(std::string_view data) {
    if (part_ == Part::kJson) appendBounded(json_, data);
    if (part_ != Part::kFile) return {};
    if (!terminal_failed_) {
      std::fflush(stdout);
      Error err = WriteAll(STDOUT_FILENO, data, "write /dev/stdout");
      if (!err.ok()) {
        // Shown once; the file is still written.
        std::printf("Error copying file to terminal: %s\n", err.message().c_str());
        terminal_failed_ = true;
      }
    }
    Error err = WriteAll(files_.back().fd.get(), data, "write " + files_.back().path);
    if (!err.ok()) {
      std::printf("handleGetConfig: failed to write config file: %s\n", err.message().c_str());
      return Stop();
    }
    return {};
  }

  Error OnPartEnd() {
    if (part_ == Part::kJson) {
      Result<BookResponse> reply = Decode<BookResponse>(json_);
      if (!reply) {
        std::printf("handleGetConfig: failed to decode json part: %s\n",
                    reply.error().message().c_str());
        return Stop();
      }
      filename_ = reply->SimulationFilename;
    } else if (part_ == Part::kFile) {
      std::fflush(stdout);
      Logf("\n\nThis config file was written to: {}\n", files_.back().path);
    }
    part_ = Part::kSkip;
    return {};
  }

  std::string tmp_dir_;
  HttpReply head_;
  std::string body_;  // a reply that is not multipart
  std::unique_ptr<MultipartReader> reader_;
  Part part_ = Part::kSkip;
  std::string json_;      // the "json" part so far
  std::string filename_;  // SimulationFilename of the last "json" part
  std::vector<ConfigTarget> files_;
  bool terminal_failed_ = false;
  bool stopped_ = false;
};

}  // namespace

void handleGetConfig(const App& app, const CmdData& cmd, const std::string& id) {
  Result<int64_t> sid = parseInt64(id);
  if (!sid) {
    std::printf("Error converting %s to int64: %s\n", id.c_str(), sid.error().message().c_str());
    return;
  }
  std::string body = Encode(GetConfigRequest{"GetConfig", cmd.Username, *sid});
  ConfigReply reply("/tmp");
  HttpFailure failed_at = HttpFailure::kNone;
  Result<HttpReply> head = PostJSONStream(app.DispatcherURL, body, reply.Stream(), &failed_at);
  if (!head && !reply.stopped()) {
    Error worded = WordHttpFailure(head.error(), failed_at,
                                   HttpFailureWords("handleGetConfig: failed to send request")
                                       .Request("handleGetConfig: failed to create request")
                                       .Receive("Error reading response body"));
    std::printf("%s\n", worded.message().c_str());
  } else if (head) {
    reply.Finish();
  }
  reply.CloseFiles();
}

Result<ConfigTarget> openConfigTarget(const std::string& dir,
                                      std::string_view simulation_filename) {
  std::string_view base = LastElement(simulation_filename);
  if (!base.empty() && base != "." && base != ".." && base != "/") {
    std::string path = dir + "/" + std::string(base);
    Result<Fd> fd = openRegularForWrite(path);
    if (fd) return ConfigTarget{std::move(*fd), path, false};
  }
  return createTempConfig(dir);
}

}  // namespace velk::vkc
