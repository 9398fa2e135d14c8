#include "vexd/booking.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/archive.h"
#include "common/fd.h"
#include "common/file_helpers.h"
#include "common/hex_dump.h"
#include "common/host.h"
#include "common/http_client.h"
#include "common/http_helpers.h"
#include "common/logger.h"
#include "common/multipart.h"
#include "common/path.h"
#include "common/protocol.h"
#include "common/wire.h"
#include "vexd/ending.h"
#include "vexd/launch.h"
#include "vexd/metrics.h"
#include "vexd/monitor.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {
namespace {

constexpr std::string_view kOp = "bookAndRunSimulation";
// Replies other than a job's package are small texts; these bounds keep a
// misbehaving peer from filling memory.
constexpr size_t kMaxTextReply = 16 << 20;
constexpr size_t kMaxErrorBody = 1 << 20;

Error Failed(const std::string& what, const Error& cause) {
  return cause.Rephrase(fmt::format("{}: {}: {}", kOp, what, cause.message()));
}

// A SID runs here when the run list holds it, its launcher runs (one that
// outlived an earlier run of the daemon), or a simulator answers for it on
// a status port. A probe that ran out of time may have been this job's busy
// simulator: it counts as running unless the launcher is known to be gone.
bool alreadyRunsHere(const DaemonSettings& settings, DaemonState& state, int64_t sid) {
  if (state.sims.Contains(sid)) return true;
  LauncherCheck launcher = CheckJobLauncher(settings, sid);
  if (launcher.state == LauncherState::kRunning) return true;
  ScanAnswer scan = SimulatorAnswersFor(settings, sid);
  if (scan == ScanAnswer::kAnswers) return true;
  return scan == ScanAnswer::kPerhaps && launcher.state == LauncherState::kUnknown;
}

// The receiving side of one multipart reply: the "json" part gives the job's
// SID and file name, the "file" part is written straight into the job's
// file as it arrives.
class JobReceiver {
 public:
  JobReceiver(const DaemonSettings& settings, DaemonState& state)
      : settings_(settings), state_(state) {}

  MultipartReader::Handler Handler() {
    return {[this](const PartHeaders& h) { return OnPartBegin(h); },
            [this](std::string_view d) { return OnPartData(d); }, [this] { return OnPartEnd(); }};
  }

  // The first error of our own (already worded), as opposed to a damaged body.
  const Error& own_error() const { return own_error_; }
  const BookResponse& job() const { return job_; }
  // Every job file completed, in order of arrival, with its directory.
  struct Written {
    std::string path;
    std::string dir;
  };
  const std::vector<Written>& files() const { return files_; }
  // A job's "json" part decoded and its "file" part began to arrive: from
  // here on the dispatcher counts the job as this machine's.
  bool received() const { return file_begun_; }
  // The booked SID already runs here; its files were left alone.
  bool already_running() const { return already_running_; }

 private:
  enum class Part { kSkip, kJson, kFile };

  Error Own(Error err) {
    own_error_ = err;
    return err;
  }

  Error OnPartBegin(const PartHeaders& h) {
    auto name = h.FormName();
    part_ = Part::kSkip;
    if (!name) return Error();
    if (*name == "json") {
      part_ = Part::kJson;
      json_.clear();
    } else if (*name == "file") {
      part_ = Part::kFile;
      return BeginFile();
    }
    return Error();
  }

  Error BeginFile() {
    if (json_decoded_ && alreadyRunsHere(settings_, state_, job_.SID)) {
      // Laying the job out again would truncate the running simulator's
      // files under it and start a second launcher on the same SID.
      Logf(
          "bookAndRunSimulation: SID={} already runs on this machine; the booked copy is "
          "ignored and the running job left alone\n",
          job_.SID);
      already_running_ = true;
      part_ = Part::kSkip;
      return Error();
    }
    file_begun_ = json_decoded_;
    std::string configDir = settings_.SimulationDir(job_.SID);
    Logf("BOOK CMD:  configDir = {}\n", LogSafe(configDir));
    // A failure shows up when the file is created below.
    std::error_code ec;
    std::filesystem::create_directories(configDir, ec);
    auto name = jobFileName(job_.SimulationFilename);
    Result<Fd> file = name ? OpenFile(JoinPath(configDir, *name), O_RDWR | O_CREAT | O_TRUNC, 0666)
                           : Result<Fd>(name.error());
    if (!file) {
      Logf("Error creating config file: {}\n", LogSafe(file.error().message()));
      return Own(Failed("failed to create config file", file.error()));
    }
    file_ = std::move(*file);
    current_ = {JoinPath(configDir, *name), configDir};
    return Error();
  }

  Error OnPartData(std::string_view d) {
    if (part_ == Part::kJson) {
      if (json_.size() + d.size() > kMaxTextReply) {
        return Own(Failed("failed to unmarshal book response",
                          Error(EMSGSIZE, "json part larger than 16 MiB")));
      }
      json_.append(d);
    } else if (part_ == Part::kFile) {
      if (Error err = WriteAll(file_.get(), d, "write " + current_.path); !err.ok()) {
        return Own(Failed("failed to write config file", err));
      }
    }
    return Error();
  }

  Error OnPartEnd() {
    if (part_ == Part::kJson) {
      auto parsed = ParseJson(json_);
      Error err = parsed ? FromJson(*parsed, job_) : parsed.error();
      if (!err.ok()) return Own(Failed("failed to unmarshal book response", err));
      json_decoded_ = true;
    } else if (part_ == Part::kFile) {
      // Complete on disk before anything reads it.
      if (Error err = file_.Close(); !err.ok()) {
        return Own(Failed("failed to write config file", err));
      }
      files_.push_back(current_);
    }
    part_ = Part::kSkip;
    return Error();
  }

  Part part_ = Part::kSkip;
  bool json_decoded_ = false;
  bool file_begun_ = false;
  bool already_running_ = false;
  const DaemonSettings& settings_;
  DaemonState& state_;
  BookResponse job_;
  std::string json_;
  Fd file_;
  Written current_;
  std::vector<Written> files_;
  Error own_error_;
};

// The dispatcher now counts a job as this machine's that did not start here.
// Booking again would take one more job off the queue each tick and fail it
// the same way, so the job keeps its slot (an entry without a process) until
// the next start of the daemon, whose recovery takes it up.
void keepSlotOfUnstartedJob(DaemonState& state, const JobReceiver& receiver, const Error& cause) {
  if (!receiver.received() || receiver.already_running()) return;
  int64_t sid = receiver.job().SID;
  state.sims.Add(sid, 0);
  Logf(
      "bookAndRunSimulation: SID={} was received but not started, it keeps its slot until "
      "vexd restarts: {}\n",
      sid, LogSafe(cause.message()));
}

// Faults of a package's content, which fail the same way on every attempt
// (as opposed to faults of this machine: a full disk, a read error).
bool IsContentFault(const Error& err) {
  for (int kind : {EPERM, EBADMSG, EINVAL, ENOTDIR, EISDIR, ELOOP, EILSEQ}) {
    if (err.Is(kind)) return true;
  }
  return false;
}

// A package that can never run here (an entry that would land outside its
// folder, no configuration file): booking it again would fail the same
// way, so the job ends at once with SimulationError naming the fault, and
// holds no slot.
void endUnrunnableJob(const DaemonSettings& settings, DaemonState& state,
                      const JobReceiver& receiver, const Error& cause) {
  if (!receiver.received() || receiver.already_running()) return;
  Simulation sim;
  sim.SID = receiver.job().SID;
  sim.Directory = settings.SimulationDir(sim.SID);
  Logf("bookAndRunSimulation: SID={} cannot run on this machine; ending it: {}\n", sim.SID,
       LogSafe(cause.message()));
  ErrorEndThisSimulation(settings, state, sim, cause.message(), "");
}

// Lays out the job received in a multipart reply and starts its simulator.
// `content_fault` is set when the package itself cannot run here.
Error RunReceivedJob(const DaemonSettings& settings, DaemonState& state,
                     const JobReceiver& receiver, bool* content_fault) {
  *content_fault = false;
  if (receiver.already_running()) {
    return Error(EEXIST,
                 fmt::format("{}: SID={} already runs on this machine", kOp, receiver.job().SID));
  }
  if (receiver.files().empty()) {
    return Error(EBADMSG, fmt::format("{}: multipart reply holds no \"file\" part", kOp));
  }
  // Unpacked only once the transfer is over, so a slow unpack never stalls
  // the connection.
  for (const auto& f : receiver.files()) {
    if (f.path.ends_with(".tar.gz")) {
      if (Error err = UntarGz(f.path, f.dir); !err.ok()) {
        *content_fault = IsContentFault(err);
        return err.Rephrase(
            fmt::format("{}: error extracting archive {}: {}", kOp, f.path, err.message()));
      }
    }
    Logf("BOOK CMD: config file written: {}\n", LogSafe(f.path));
  }
  const JobReceiver::Written& job_file = receiver.files().back();
  if (job_file.path.ends_with(".tar.gz")) {
    PackageConfig config = findPackageConfig(job_file.dir);
    if (config.err.ok() && config.path.empty()) {
      *content_fault = true;
      return Error(ENOENT, fmt::format("{}: package {} holds no .json5 configuration file", kOp,
                                       BaseName(job_file.path)));
    }
  }
  if (settings.checkAndUpdateOrvix) {
    if (Error err = settings.checkAndUpdateOrvix(false); !err.ok()) {
      Logf("Failed to check for updates: {}", err.message());
    }
  }
  // No simulator starts while an installation runs.
  return state.maintenance.RunLaunch([&] {
    return startSimulator(settings, state, receiver.job().SID, receiver.files().back().path);
  });
}

// A JSON answer: no job, only something to log (and perhaps a job to purge).
Error HandleAnswer(const DaemonSettings& settings, DaemonState& state, const std::string& body,
                   int64_t sid) {
  auto answer = Decode<StatusResponse>(body);
  if (!answer) {
    return answer.error().Rephrase(
        fmt::format(">>>> {}: failed to unmarshal response: {}", kOp, answer.error().message()));
  }
  if (answer->Message.find("no items in queue") != std::string::npos ||
      answer->Status == "success") {
    return Error();
  }
  Logf("**** ERROR **** bookAndRunSimulation: Failed to book simulation: {}",
       LogSafe(answer->Message));
  if (answer->Message.find("no such file or directory") == std::string::npos) return Error();

  // The dispatcher lacks the job's file; a copy of our own keeps the job.
  std::string dir = settings.SimulationDir(sid);
  auto names = GetFilenamesInDir(dir);
  if (!names) {
    Logf("bookAndRunSimulation: unable to read files in {}: err = {}\n", dir,
         names.error().message());
    purgeJob(settings, state, sid, dir);
    return Error();
  }
  for (const auto& name : *names) {
    if (name.ends_with(".json5")) return Error();
  }
  Logf(
      "bookAndRunSimulation: neither dispatcher nor vexd has the config file for SID = {}.  "
      "Deleting directory {}\n",
      sid, dir);
  purgeJob(settings, state, sid, dir);
  return Error();
}

// The handling of one Book or Rebook reply as it streams in: what the reply
// is (its status and Content-Type) decides where its bytes go: the multipart
// reader of a job, a bounded text buffer, or nowhere. Finish() then acts on
// what arrived.
class BookReply {
 public:
  // `sid` is the SID of a Rebook (0 for Book); `debug` dumps the whole body.
  BookReply(const DaemonSettings& settings, DaemonState& state, int64_t sid, bool debug)
      : settings_(settings), state_(state), sid_(sid), debug_(debug), receiver_(settings, state) {
    if (debug) dump_.emplace();
  }

  // The callbacks for the transfer; they refer to this object.
  ReplyStream Stream() {
    return {[this](const HttpReply& h) { return OnHead(h); },
            [this](std::string_view chunk) { return OnBody(chunk); }};
  }

  const JobReceiver& receiver() const { return receiver_; }

  // Ends the debug dump once the transfer is over, whatever its outcome.
  void FinishDump() {
    if (dump_) dump_->Finish();
  }

  // After the whole reply has arrived: starts the job received, logs an
  // answer, or words an error status.
  Error Finish() {
    switch (kind_) {
      case Kind::kError:
        return Error(EPROTO, fmt::format("{}: unexpected status code: {}, body: {}", kOp,
                                         head_.status, LogSafe(text_)));
      case Kind::kJob:
        return FinishJob();
      case Kind::kAnswer:
        return HandleAnswer(settings_, state_, text_, sid_);
      case Kind::kOther:
        return Error();
    }
    return Error();
  }

 private:
  enum class Kind { kError, kJob, kAnswer, kOther };

  Error OnHead(const HttpReply& h) {
    head_ = h;
    if (h.status != 200) {
      kind_ = Kind::kError;
      return Error();
    }
    if (debug_) Logf("Response Content-Type: {}", h.content_type);
    if (h.content_type.starts_with("multipart/")) return BeginJob(h.content_type);
    if (h.content_type.starts_with("application/json")) kind_ = Kind::kAnswer;
    return Error();
  }

  Error BeginJob(const std::string& content_type) {
    auto boundary = BoundaryFromContentType(content_type);
    if (!boundary || boundary->empty()) {
      return Error(EBADMSG, fmt::format("{}: multipart reply without a boundary in "
                                        "Content-Type \"{}\"",
                                        kOp, content_type));
    }
    if (debug_) Logf("Multipart boundary: {}", *boundary);
    reader_ = std::make_unique<MultipartReader>(*boundary, receiver_.Handler());
    kind_ = Kind::kJob;
    return Error();
  }

  Error OnBody(std::string_view chunk) {
    if (dump_) dump_->Write(chunk);
    switch (kind_) {
      case Kind::kError:
        // Only shown in the error's text: what is beyond the bound is cut.
        text_.append(chunk.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, text_.size())));
        return Error();
      case Kind::kAnswer:
        if (text_.size() + chunk.size() > kMaxTextReply) {
          return Error(EMSGSIZE, fmt::format(">>>> {}: failed to unmarshal response: reply "
                                             "larger than 16 MiB",
                                             kOp));
        }
        text_.append(chunk);
        return Error();
      case Kind::kJob:
        return FeedJob(chunk);
      case Kind::kOther:
        return Error();
    }
    return Error();
  }

  Error FeedJob(std::string_view chunk) {
    if (Error err = reader_->Feed(chunk); !err.ok()) {
      if (!receiver_.own_error().ok()) return receiver_.own_error();
      return Failed("error reading multipart response", err);
    }
    return Error();
  }

  Error FinishJob() {
    if (Error err = reader_->Finish(); !err.ok()) {
      if (!receiver_.own_error().ok()) {
        keepSlotOfUnstartedJob(state_, receiver_, receiver_.own_error());
        return receiver_.own_error();
      }
      return Failed("error reading multipart response", err);
    }
    bool content_fault = false;
    Error err = RunReceivedJob(settings_, state_, receiver_, &content_fault);
    if (err.ok()) {
      state_.metrics.JobStarted();
    } else if (content_fault) {
      endUnrunnableJob(settings_, state_, receiver_, err);
    } else {
      keepSlotOfUnstartedJob(state_, receiver_, err);
    }
    return err;
  }

  const DaemonSettings& settings_;
  DaemonState& state_;
  const int64_t sid_;
  const bool debug_;
  Kind kind_ = Kind::kOther;
  HttpReply head_;
  std::string text_;  // the body of an error status or of a JSON answer
  JobReceiver receiver_;
  std::unique_ptr<MultipartReader> reader_;
  std::optional<HexDumpWriter> dump_;
};

}  // namespace

Result<std::string> jobFileName(const std::string& simulationFilename) {
  std::string name(LastElement(simulationFilename));
  if (name.empty() || name == "." || name == "..") {
    return Error(EINVAL, fmt::format("job file name \"{}\" names no file", simulationFilename));
  }
  return name;
}

Error bookAndRunSimulation(const DaemonSettings& settings, DaemonState& state,
                           const std::string& bkcmd, int64_t sid) {
  auto machine = GetLinuxUUID(settings.machineId);
  if (!machine) return Failed("failed to get machine ID", machine.error());
  if (state.Paused) return Error(EAGAIN, fmt::format("{}: booking is paused", kOp));

  Command cmd = bkcmd == "Book" ? MakeCommand(bkcmd, "vexd",
                                              BookRequest{*machine, 10, "64GB", "ARM64", "always"})
                                : MakeCommand(bkcmd, "vexd", RebookRequest{*machine, sid});
  std::string body = Encode(cmd);
  const bool debug = settings.HTTPHdrsDbg;
  if (debug) {
    PrintHexAndASCII(body, static_cast<int64_t>(body.size()));
    Log("Request Headers:");
    Log("Content-Type: [application/json]\n");
  }

  BookReply book_reply(settings, state, sid, debug);
  const JobReceiver& receiver = book_reply.receiver();
  HttpFailure failed_at = HttpFailure::kNone;
  auto reply = PostJSONStream(settings.cfg.FQDispatcherURL, body, book_reply.Stream(), &failed_at);
  book_reply.FinishDump();
  if (!reply) {
    if (failed_at == HttpFailure::kReceive) {
      Logf("Error reading response body: {}", reply.error().message());
    }
    // A failure of our own while laying out a received job (disk full, say)
    // still leaves the job ours.
    if (failed_at == HttpFailure::kCaller && !receiver.own_error().ok()) {
      keepSlotOfUnstartedJob(state, receiver, reply.error());
    }
    // Body and callback failures are worded where they arose.
    return WordHttpFailure(reply.error(), failed_at,
                           HttpFailureWords(fmt::format("{}: failed to send book request", kOp))
                               .Request(fmt::format("{}: failed to create request", kOp))
                               .Receive("")
                               .Caller(""));
  }
  return book_reply.Finish();
}

void purgeJob(const DaemonSettings& settings, DaemonState& state, int64_t sid,
              const std::string& dir) {
  Logf(
      "bookAndRunSimulation: dispatcher does not have config file for {} either.  No other "
      "alternatives. Deleting simulation directory {}\n",
      sid, dir);
  deleteJob(settings, state, sid);
  if (Error err = RemoveAll(dir); !err.ok()) {
    Logf("bookAndRunSimulation: error deleting directory {}: {}\n", dir, err.message());
  }
}

void deleteJob(const DaemonSettings& settings, DaemonState& /*state*/, int64_t sid) {
  Command cmd = MakeCommand("DeleteItem", "vexd", CmdGetSID{sid});
  auto reply = SendRequestBody(settings.cfg.FQDispatcherURL, Encode(cmd));
  if (!reply) return;
  // A reply that does not decode still gives the line, with zero values.
  ItemActionResponse answer;
  if (auto parsed = ParseJson(*reply); parsed) {
    ItemActionResponse decoded;
    if (FromJson(*parsed, decoded).ok()) answer = decoded;
  }
  Logf("SID {}: {}\n", answer.ID, LogSafe(answer.Message));
}

}  // namespace velk::vexd
