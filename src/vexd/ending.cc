#include "vexd/ending.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "common/archive.h"
#include "common/file_helpers.h"
#include "common/hex_dump.h"
#include "common/http_client.h"
#include "common/http_helpers.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/protocol.h"
#include "common/wire.h"
#include "vexd/metrics.h"
#include "vexd/simulation.h"

namespace velk::vexd {
namespace {

// A status record is a few hundred bytes; a longer reply is not one.
constexpr size_t kMaxReply = 1 << 20;

std::string EndRequestJson(const Simulation& sim, const std::string& command,
                           const std::string& filename, const std::string& message) {
  EndSimulationRequest req;
  req.Command = command;
  req.Username = "vexd";
  req.SID = sim.SID;
  req.Filename = filename;
  req.Message = message;
  return Encode(req);
}

// Writes the archive of `names` (bare names in `dir`) through `out`, the
// descriptor that created `temp`. The error names the step that failed, in
// the words of archiveSimulationResults.
Error WriteResults(const std::string& dir, const std::vector<std::string>& names, Fd out,
                   const std::string& temp) {
  auto writer = TarGzWriter::Create(std::move(out), temp);
  if (!writer) return writer.error().Wrap("failed to create archive file");
  for (const auto& name : names) {
    if (Error err = writer->Add(JoinPath(dir, name), name); !err.ok()) {
      return err.Wrap(fmt::format("failed to add file {} to archive", name));
    }
  }
  if (Error err = writer->Close(); !err.ok()) return err.Wrap("failed to finish archive file");
  return Error();
}

// A message for the log: the caller's own texts end in a line break that
// stays one; everything else that could start a line is escaped, since an
// error message may come from the simulator's log.
std::string MessageForLog(const std::string& message) {
  if (!message.empty() && message.back() == '\n') {
    return LogSafe(std::string_view(message).substr(0, message.size() - 1)) + "\n";
  }
  return LogSafe(message);
}

// Creates a fresh file for the archive under a random name in `dir`,
// exclusively and without following links, so a file, folder or link of the
// same name that a job left there can neither be overwritten nor make the
// archive fail. Permission bits 0666 before the umask, as the archive gets.
// Returns the name and the descriptor that created it; the archive is
// written through that descriptor, never by reopening the name.
Result<std::pair<std::string, Fd>> CreateArchiveTemp(const std::string& dir) {
  // 48 random bits from the kernel's source: two archives built at once
  // draw different names, and a name taken anyway is drawn again.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path =
        fmt::format("{}/.results-{}-{:08x}{:04x}.tmp", dir, getpid(), random(), random() & 0xffff);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(path, Fd(fd));
    if (errno != EEXIST) return Error::Sys(errno, "open", path);
  }
  return Error(EEXIST, "open " + dir + "/.results-*.tmp: no free temporary name");
}

}  // namespace

Result<std::string> MoveAsideResultsName(const std::string& dir) {
  std::string path = JoinPath(dir, kResultsArchive);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Error::Sys(errno, "stat", path);
  }
  if (S_ISREG(st.st_mode)) return std::string();
  for (int n = 1; n < 1000; ++n) {
    std::string aside = fmt::format("{}.not-an-archive.{}", path, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      Logf("{} is not a regular file; moved aside to {}\n", path, aside);
      return aside;
    }
    if (errno != EEXIST) return Error::Sys(errno, "rename", path);
  }
  return Error(EEXIST, "rename " + path + ": no free name to move it aside");
}

Result<Fd> OpenResultsArchive(const std::string& dir) {
  std::string path = JoinPath(dir, kResultsArchive);
  auto file = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return file.error();
  struct stat st;
  if (::fstat(file->get(), &st) != 0) return Error::Sys(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Error(EINVAL, path + ": not a regular file");
  return file;
}

namespace {
Result<int> buildResultsArchive(const Simulation& sim, metrics::Counters& counts);
}  // namespace

Result<int> archiveSimulationResults(const DaemonSettings& /*settings*/, DaemonState& state,
                                     const Simulation& sim) {
  // One archive at a time in the whole daemon, as the installer also
  // expects (MaintenanceLock::RunArchiveStep).
  return state.maintenance.RunArchiveStep([&] { return buildResultsArchive(sim, state.metrics); });
}

namespace {

Result<int> buildResultsArchive(const Simulation& sim, metrics::Counters& counts) {
  auto started = std::chrono::steady_clock::now();
  Logf("archiveSimulationResults: SID = {}, directory = {}\n", sim.SID, sim.Directory);
  std::string prefix = fmt::format("archiveSimulationResults: SID={}", sim.SID);

  auto names = ResultsArchiveMembers(sim.Directory);
  if (!names) {
    return names.error().Rephrase(fmt::format("{}, failed to read simulation directory {}: {}",
                                              prefix, sim.Directory, names.error().message()));
  }
  if (names->empty()) {
    Logf("{}, no matching files found", prefix);
    return 0;
  }

  // Built under a name no member pattern matches and renamed when whole, so
  // a results.tar.gz on disk is always complete and an earlier one stays
  // untouched until the new one replaces it.
  auto created = CreateArchiveTemp(sim.Directory);
  if (!created) {
    return created.error().Rephrase(
        prefix + ", failed to create archive file: " + created.error().message());
  }
  const std::string temp = created->first;
  if (Error err = WriteResults(sim.Directory, *names, std::move(created->second), temp);
      !err.ok()) {
    unlink(temp.c_str());
    return err.Rephrase(prefix + ", " + err.message());
  }
  // A folder, link or FIFO under the archive's name (a package may bring
  // one) would block the rename or be lost by it: it is moved aside, so the
  // results still reach the dispatcher under their own name.
  if (auto aside = MoveAsideResultsName(sim.Directory); !aside) {
    unlink(temp.c_str());
    return aside.error().Rephrase(prefix +
                                  ", failed to finish archive file: " + aside.error().message());
  }
  std::string final_path = JoinPath(sim.Directory, kResultsArchive);
  if (rename(temp.c_str(), final_path.c_str()) != 0) {
    Error err = Error::Sys(errno, "rename", temp);
    unlink(temp.c_str());
    return err.Rephrase(prefix + ", failed to finish archive file: " + err.message());
  }
  counts.CountArchiveBuilt(final_path, started);
  return static_cast<int>(names->size());
}

}  // namespace

std::string UndeliveredDir(const DaemonSettings& settings, int64_t sid) {
  std::string root = settings.SimulationsRoot();
  size_t slash = root.rfind('/');
  std::string parent = slash == std::string::npos ? "" : root.substr(0, slash + 1);
  return fmt::format("{}undelivered/{}", parent, sid);
}

Result<std::string> MoveToUndelivered(const DaemonSettings& settings, const Simulation& sim) {
  std::string prefix = fmt::format("keep undelivered results of SID={}", sim.SID);
  std::string target = UndeliveredDir(settings, sim.SID);
  std::string folder = target.substr(0, target.rfind('/'));
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error::Sys(errno, "mkdir", folder).Wrap(prefix);
  }
  // renameat2 with RENAME_NOREPLACE never replaces an earlier job's folder
  // of the same SID (rename would replace an empty one).
  for (int n = 1; n < 1000; ++n) {
    std::string to = n == 1 ? target : fmt::format("{}.{}", target, n);
    if (::renameat2(AT_FDCWD, sim.Directory.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      Logf("SID={}: results not delivered; kept in {}\n", sim.SID, to);
      return to;
    }
    if (errno != EEXIST) return Error::Sys(errno, "rename", sim.Directory).Wrap(prefix);
  }
  return Error(EEXIST, "rename " + sim.Directory + ": no free name").Wrap(prefix);
}

bool IsPassingLocalFault(const Error& err) {
  for (int kind : {ENOSPC, EMFILE, ENFILE, ENOMEM, EIO}) {
    if (err.Is(kind)) return true;
  }
  return false;
}

Refusal ClassifyRefusal(int status) {
  if (status == 404 || status == 410) return Refusal::kFinal;
  if (status >= 400 && status < 500) return Refusal::kRetryForADay;
  return Refusal::kRetry;
}

Error GiveUpDelivery(const DaemonSettings& settings, DaemonState& state, const Simulation& sim,
                     const std::string& reason) {
  auto moved = MoveToUndelivered(settings, sim);
  if (!moved) return moved.error();
  Logf("SID={}: giving up delivering the results ({}); slot freed, results in {}\n", sim.SID,
       reason, *moved);
  state.sims.Remove(sim.SID);
  return Error();
}

Error tellDispatcherEndSimulation(const DaemonSettings& settings, DaemonState& state,
                                  const Simulation& sim, const std::string& command,
                                  const std::string& message, bool* accepted, int* status) {
  if (accepted != nullptr) *accepted = false;
  if (status != nullptr) *status = 0;
  constexpr std::string_view kOp = "tellDispatcherEndSimulation";
  std::string path = JoinPath(sim.Directory, kResultsArchive);
  auto file = OpenResultsArchive(sim.Directory);
  if (!file) return file.error().Wrap(fmt::format("{}: failed to open file", kOp));

  auto req = SharedHttpClient().NewRequest("POST", settings.cfg.FQDispatcherURL);
  if (!req) return req.error().Wrap(fmt::format("{}: failed to create request", kOp));
  std::string json = EndRequestJson(sim, command, kResultsArchive, message);
  if (Error err = req->AddFormField("data", json); !err.ok()) {
    return err.Wrap(fmt::format("{}: failed to write JSON data", kOp));
  }
  // Streamed from the open file with its length known: the archive is never
  // held in memory.
  if (Error err = req->AddFormFile("file", kResultsArchive, "application/octet-stream",
                                   std::move(*file), path);
      !err.ok()) {
    return err.Wrap(fmt::format("{}: failed to create file part", kOp));
  }
  // The reply body is not used; it is drained without being kept.
  ReplyStream discard{nullptr, [](std::string_view) { return Error(); }};
  auto reply = req->Perform(discard);
  if (!reply) {
    state.metrics.CountReport(command, "failed");
    return WordHttpFailure(reply.error(), req->failure(),
                           HttpFailureWords(fmt::format("{}: failed to send request", kOp))
                               .Request(fmt::format("{}: failed to create request", kOp))
                               .Upload(fmt::format("{}: failed to copy file data", kOp)));
  }
  state.metrics.CountUpload(path);
  if (status != nullptr) *status = reply->status;
  if (reply->status != 200) {
    state.metrics.CountReport(command, "refused");
    return Error(EPROTO, fmt::format("{}: unexpected status code: {}", kOp, reply->status));
  }
  if (accepted != nullptr) *accepted = true;
  state.metrics.CountReport(command, "accepted");
  if (Error err = RemoveAll(sim.Directory); !err.ok()) {
    return err.Wrap(fmt::format("{}: failed to remove directory", kOp));
  }
  state.sims.Remove(sim.SID);
  return Error();
}

Error sendEndSimulationRequest(const DaemonSettings& settings, DaemonState& state,
                               const Simulation& sim, bool* accepted, int* status) {
  return tellDispatcherEndSimulation(settings, state, sim, "EndSimulation", "", accepted, status);
}

Error noClueEndSimulation(const DaemonSettings& settings, DaemonState& state, const Simulation& sim,
                          const std::string& message, OnAccept onAccept) {
  constexpr std::string_view kOp = "noClueEndSimulation";
  auto req = SharedHttpClient().NewRequest("POST", settings.cfg.FQDispatcherURL);
  if (!req) return req.error().Wrap(fmt::format("{}: failed to create request", kOp));
  req->SetBody(EndRequestJson(sim, "SimulationError", "", message), "application/json");
  if (settings.HTTPHdrsDbg) {
    Log("Request Headers:");
    Log("Content-Type: [application/json]\n");
  }
  std::string body;
  ReplyStream kept{
      nullptr, CollectBody(body, kMaxReply,
                           Error(EMSGSIZE, fmt::format("reply larger than {} bytes", kMaxReply)))};
  auto reply = req->Perform(kept);
  if (!reply) {
    state.metrics.CountReport("SimulationError", "failed");
    if (req->failure() == HttpFailure::kReceive) {
      Logf("Error reading response body: {}", reply.error().message());
    }
    return WordHttpFailure(reply.error(), req->failure(),
                           HttpFailureWords(fmt::format("{}: failed to send request", kOp))
                               .Request(fmt::format("{}: failed to create request", kOp))
                               .Receive("")
                               .Caller(fmt::format("{}: failed to decode reply", kOp)));
  }
  // The reply must be a status record whatever the HTTP status says.
  auto status = Decode<StatusResponse>(body);
  if (!status) state.metrics.CountReport("SimulationError", "failed");
  if (!status) return status.error().Wrap(fmt::format("{}: failed to decode reply", kOp));
  if (settings.HTTPHdrsDbg) PrintHexAndASCII(body, static_cast<int64_t>(body.size()));
  if (reply->status != 200) {
    state.metrics.CountReport("SimulationError", "refused");
    return Error(EPROTO, fmt::format("{}: unexpected status code: {}, body: {}", kOp, reply->status,
                                     LogSafe(body)));
  }
  state.metrics.CountReport("SimulationError", "accepted");
  if (onAccept == OnAccept::kKeepDirectory) {
    Logf("noClueEndSimulation: SID={}, results could not be sent; keeping {}\n", sim.SID,
         sim.Directory);
  } else if (Error err = RemoveAll(sim.Directory); !err.ok()) {
    return err.Wrap(fmt::format("{}: failed to remove directory", kOp));
  }
  state.sims.Remove(sim.SID);
  return Error();
}

void ErrorEndThisSimulation(const DaemonSettings& settings, DaemonState& state,
                            const Simulation& sim, const std::string& message,
                            const std::string& archivePath, OnAccept onAccept) {
  if (!message.empty()) Logf("{}\n", MessageForLog(message));
  if (!archivePath.empty()) {
    Error err =
        tellDispatcherEndSimulation(settings, state, sim, "SimulationErrorWithFile", message);
    if (!err.ok()) {
      Logf("ErrorEndThisSimulation: failed to send error-with-results: {}\n", err.message());
    }
  } else {
    Simulation reported = sim;
    if (onAccept == OnAccept::kKeepDirectory) {
      // Reported as an error, the job leaves the dispatcher's list, and the
      // next start would delete a folder left among the simulations.
      auto moved = MoveToUndelivered(settings, sim);
      if (!moved) {
        Logf(
            "ErrorEndThisSimulation: {}; no error report sent, the next start takes the job up "
            "again\n",
            moved.error().message());
        state.sims.Remove(sim.SID);
        Logf("ErrorEndThisSimulation: SID {} removed from the run list\n", sim.SID);
        return;
      }
      reported.Directory = *moved;
    }
    Error err = noClueEndSimulation(settings, state, reported, message, onAccept);
    if (!err.ok()) {
      Logf("ErrorEndThisSimulation: failed to send noClue error: {}\n", err.message());
    } else {
      Logf("ErrorEndThisSimulation: sent noClue error to dispatcher.  Message = {}\n",
           MessageForLog(message));
    }
  }
  // The entry goes whatever the dispatcher said: an error ending never
  // holds a slot.
  state.sims.Remove(sim.SID);
  Logf("ErrorEndThisSimulation: SID {} removed from the run list\n", sim.SID);
}

}  // namespace velk::vexd
