#include "vkc/job_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <tuple>

#include "common/archive.h"
#include "common/fd.h"
#include "common/http_helpers.h"
#include "common/json5.h"
#include "common/path.h"
#include "common/protocol.h"
#include "common/terminal_text.h"
#include "common/wire.h"
#include "vkc/decimal.h"
#include "vkc/json_output.h"
#include "vkc/status_view.h"

namespace velk::vkc {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks inside are skipped, as files
// that wrap long data carry them.
Result<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  auto bad = [](size_t at) {
    return Error(EINVAL, "illegal base64 data at input byte " + std::to_string(at));
  };
  if (clean.size() % 4 != 0) return bad(clean.size() / 4 * 4);
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=' && i + 4 == clean.size() && j >= 2) {
        if (j == 2 && clean[i + 3] != '=') return bad(i + 3);
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0 || (v[j] = base64Value(c)) < 0) return bad(i + j);
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Data travels as base64 text; the codec reads it as text first.
struct ConfigRecord {
  std::string SimulationName;
  std::string Username;
  std::string Data;
  static constexpr auto kWireFields = std::make_tuple(
      WireField{"SimulationName", &ConfigRecord::SimulationName},
      WireField{"Username", &ConfigRecord::Username}, WireField{"Data", &ConfigRecord::Data});
};

// DeleteItem and Redo: the same request with different words.
void itemAction(const App& app, CmdData& cmd, const std::string& id, const char* command,
                const char* word) {
  Result<int64_t> sid = parseInt64(id);
  if (!sid) {
    std::printf("Error: '%s' command requires a valid simulation ID.\n", word);
    return;
  }
  cmd.SID = *sid;
  HttpLimits limits = commandLimits(app);
  std::optional<std::string> body = SendRequestBody(
      app.DispatcherURL, Encode(MakeCommand(command, cmd.Username, CmdGetSID{*sid})), &limits);
  if (!body) return;
  // A reply that does not decode still gets its line, with whatever could
  // be read (nothing, for text that is not JSON).
  ItemActionResponse reply;
  Result<nlohmann::ordered_json> doc = ParseJson(*body);
  if (doc) (void)FromJson(*doc, reply);
  std::printf("SID %lld: %s\n", static_cast<long long>(reply.ID),
              terminalSafe(reply.Message).c_str());
}

}  // namespace

namespace {

// Opens the file to add and checks it before anything is read: a regular
// file, and a simulation file no larger than kMaxSimulationFile. A refusal
// has been printed when nothing comes back; a failure to open comes back as
// an error, for the caller to word as reading or analysing.
Result<std::optional<Fd>> openJobFile(const std::string& path, JobFileKind kind) {
  // O_NONBLOCK: opening a FIFO without a writer must not hang the command.
  Result<Fd> fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::Sys(errno, "fstat", path);
  if (!S_ISREG(st.st_mode)) {
    std::printf("Error: %s is not a regular file\nNothing was added to the queue\n", path.c_str());
    return std::optional<Fd>();
  }
  if (kind == JobFileKind::kSimulationFile &&
      static_cast<uint64_t>(st.st_size) > kMaxSimulationFile) {
    std::printf("Error: %s is larger than %llu MiB\nNothing was added to the queue\n", path.c_str(),
                static_cast<unsigned long long>(kMaxSimulationFile >> 20));
    return std::optional<Fd>();
  }
  return std::optional<Fd>(std::move(*fd));
}

// The simulation file on `fd`, read up to kMaxSimulationFile.
Result<Config> readSimulationFd(int fd, const std::string& path) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "read", path);
    }
    if (text.size() + static_cast<size_t>(n) > kMaxSimulationFile)
      return Error(EFBIG, "read " + path + ": file grew beyond its size limit");
    text.append(buf, static_cast<size_t>(n));
  }
  Result<nlohmann::ordered_json> doc = ParseJson5(text);
  if (!doc) return doc.error();
  return decodeSimulationConfig(*doc);
}

}  // namespace

namespace {

// The dispatcher's answer to NewSimulation, as the stand-in and the real
// dispatcher write it; the text form shows it unparsed.
struct NewSimulationReply {
  std::string Status;
  std::string Message;
  int64_t SID = 0;

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"Status", &NewSimulationReply::Status},
                      WireField{"Message", &NewSimulationReply::Message},
                      WireField{"SID", &NewSimulationReply::SID});
};

// Checks and submits the file at `path`; returns the accepted reply's text.
// Every failure is printed, and gives nothing.
std::optional<std::string> submitJob(const App& app, const CmdData& cmd, const std::string& path) {
  JobFileKind kind = classifyJobFile(path);
  if (kind == JobFileKind::kInvalid) {
    std::printf("Error: invalid file: %s\n       Must be a .gz or .json5 file\n", path.c_str());
    return std::nullopt;
  }
  Result<std::optional<Fd>> opened = openJobFile(path, kind);
  if (opened && !opened->has_value()) return std::nullopt;  // refused, and said so
  Config config;
  if (kind == JobFileKind::kPackage) {
    // A wrong suffix is reported as such, whether or not the file exists.
    Error err = opened                       ? AnalyzeTarFile((*opened)->get(), path)
                : !path.ends_with(".tar.gz") ? AnalyzeTarFile(-1, path)
                                             : opened.error();
    if (!err.ok()) {
      std::printf("Error: analyzing %s: %s\nNothing was added to the queue\n", path.c_str(),
                  err.message().c_str());
      return std::nullopt;
    }
  } else {
    Result<Config> read =
        opened ? readSimulationFd((*opened)->get(), path) : Result<Config>(opened.error());
    if (!read) {
      std::printf("Error reading config file: %s\n", read.error().message().c_str());
      return std::nullopt;
    }
    config = std::move(*read);
  }
  Fd file = std::move(**opened);
  if (::lseek(file.get(), 0, SEEK_SET) < 0) {
    std::printf("Error reading config file: %s\n",
                Error::Sys(errno, "seek", path).message().c_str());
    return std::nullopt;
  }
  CreateQueueEntryRequest request;
  request.OriginalFilename = PathBase(path);
  request.Name = kind == JobFileKind::kSimulationFile ? config.SimulationName : PathBase(path);
  HttpLimits limits = transferLimits(app);
  Result<std::string> reply = SendMultipartRequestBody(
      app.DispatcherURL, Encode(MakeCommand("NewSimulation", cmd.Username, request)),
      std::move(file), path, &limits);
  if (!reply) {
    std::printf("Error sending request: %s\n", terminalSafe(reply.error().message()).c_str());
    return std::nullopt;
  }
  return std::move(*reply);
}

}  // namespace

void addJob(const App& app, const CmdData& cmd, const std::string& path) {
  std::optional<std::string> reply = submitJob(app, cmd, path);
  if (!reply) return;
  std::printf("Add Job Response: %s\n", terminalSafe(*reply, LineBreaks::kKeep).c_str());
}

bool addJobJson(const App& app, const CmdData& cmd, const std::string& path) {
  std::optional<std::string> reply;
  {
    StdoutToStderr divert;
    reply = submitJob(app, cmd, path);
  }
  if (!reply) return false;
  Result<NewSimulationReply> decoded = Decode<NewSimulationReply>(*reply);
  if (!decoded) {
    // Accepted, but the new job's ID cannot be told: the reply as the text
    // form shows it, and why it is no document.
    std::fprintf(stderr, "Add Job Response: %s\nError unmarshalling response: %s\n",
                 terminalSafe(*reply, LineBreaks::kKeep).c_str(),
                 terminalSafe(decoded.error().message()).c_str());
    return false;
  }
  printJsonDocument(addedJobJson(decoded->SID, decoded->Status, decoded->Message));
  return true;
}

namespace {

// Asks for job `id` (GetSID). A failure is printed as the sid command
// reports it: the invalid-ID, decoding or response-status message.
std::optional<QueueItem> fetchSID(const App& app, const CmdData& cmd, const std::string& id) {
  Result<int64_t> sid = parseInt64(id);
  if (!sid) {
    std::printf("Error: invalid simulation ID: %s\n.", id.c_str());
    return std::nullopt;
  }
  HttpLimits limits = commandLimits(app);
  std::optional<std::string> body = SendRequestBody(
      app.DispatcherURL, Encode(MakeCommand("GetSID", cmd.Username, CmdGetSID{*sid})), &limits);
  // No reply reads as empty input, so its decoding error is shown as well.
  Result<QueueItemResponse> reply = Decode<QueueItemResponse>(body.value_or(""));
  if (!reply) {
    std::printf("Error unmarshaling response: %s\n", terminalSafe(reply.error().message()).c_str());
    return std::nullopt;
  }
  if (reply->Status != "success") {
    std::printf("Error: Response status: %s\n", terminalSafe(reply->Status).c_str());
    return std::nullopt;
  }
  return std::move(reply->Data);
}

}  // namespace

void getSID(const App& app, const CmdData& cmd, const std::string& id) {
  std::optional<QueueItem> item = fetchSID(app, cmd, id);
  if (item) printSimulationStatus(*item);
}

bool getSIDJson(const App& app, const CmdData& cmd, const std::string& id) {
  std::optional<QueueItem> item;
  {
    StdoutToStderr divert;
    item = fetchSID(app, cmd, id);
  }
  if (!item) return false;
  printJsonDocument(jobJson(*item));
  return true;
}

void setPriority(const App& app, const CmdData& cmd, const std::string& id,
                 const std::string& priority) {
  Result<int64_t> sid = parseInt64(id);
  if (!sid) {
    std::printf("Error: invalid simulation ID: %s\n.", id.c_str());
    return;
  }
  Result<int64_t> value = parseInt64(priority);
  if (!value) {
    std::printf("Error: invalid priority: %s\n.", priority.c_str());
    return;
  }
  HttpLimits limits = commandLimits(app);
  std::optional<std::string> body = SendRequestBody(
      app.DispatcherURL,
      Encode(MakeCommand("Priority", cmd.Username, CmdSetPriority{*sid, *value})), &limits);
  Result<PriorityResponse> reply = Decode<PriorityResponse>(body.value_or(""));
  if (!reply) {
    std::printf("Error unmarshaling response: %s\n", terminalSafe(reply.error().message()).c_str());
    return;
  }
  if (reply->Status != "success")
    std::printf("Error: Response status: %s\n", terminalSafe(reply->Status).c_str());
}

void deleteJob(const App& app, CmdData& cmd, const std::string& id) {
  itemAction(app, cmd, id, "DeleteItem", "delete");
}

void handleRedo(const App& app, CmdData& cmd, const std::string& id) {
  itemAction(app, cmd, id, "Redo", "redo");
}

JobFileKind classifyJobFile(std::string_view path) {
  if (path.ends_with(".gz")) return JobFileKind::kPackage;
  if (path.ends_with(".json5")) return JobFileKind::kSimulationFile;
  return JobFileKind::kInvalid;
}

Result<Config> readSimulationFile(const std::string& path) {
  if (classifyJobFile(path) == JobFileKind::kSimulationFile) {
    Result<std::string> text = ReadWholeFile(path);
    if (!text) return text.error();
    Result<nlohmann::ordered_json> doc = ParseJson5(*text);
    if (!doc) return doc.error();
    return decodeSimulationConfig(*doc);
  }
  // A package can be large: read it through without keeping it.
  Result<Fd> fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) return Config{};
    if (n < 0 && errno != EINTR) return Error::Sys(errno, "read", path);
  }
}

Result<Config> decodeSimulationConfig(const nlohmann::ordered_json& doc) {
  ConfigRecord record;
  Error err = FromJson(doc, record);
  if (!err.ok()) return err;
  Result<std::string> data = decodeBase64(record.Data);
  if (!data) return data.error().Wrap("json: member \"Data\"");
  return Config{std::move(record.SimulationName), std::move(record.Username), std::move(*data)};
}

}  // namespace velk::vkc
