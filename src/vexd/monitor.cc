#include "vexd/monitor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "common/fd.h"
#include "common/file_helpers.h"
#include "common/http_client.h"
#include "common/http_helpers.h"
#include "common/line_scanner.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/wire.h"
#include "vexd/ending.h"
#include "vexd/launch.h"
#include "vexd/launcher.h"
#include "vexd/metrics.h"
#include "vexd/monitor_internal.h"
#include "vexd/simulation.h"

namespace velk::vexd {

namespace {

constexpr std::string_view kFatalMarker = "**** FATAL ERROR ****";
constexpr size_t kMaxLogLine = 64 * 1024;

std::string DurationText(std::chrono::milliseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs >= 60 && secs % 60 == 0) return fmt::format("{}m", secs / 60);
  if (secs >= 1) return fmt::format("{}s", secs);
  return fmt::format("{}ms", d.count());
}

// A status reply is a small JSON object; a peer on a scanned port that sends
// more is not a simulator, and its reply is not kept.
constexpr size_t kMaxStatusReply = 1 << 20;

struct StatusReply {
  HttpReply head;
  std::string body;
  Error err;  // ok when the whole reply arrived
  HttpFailure failure = HttpFailure::kNone;
};

// One GET of `url` within settings.monitor.requestLimit. With `only200`, a
// reply of another status stops the transfer before its body (failure
// kCaller; the head is still kept).
StatusReply GetStatus(const DaemonSettings& settings, const std::string& url, bool only200) {
  StatusReply out;
  auto req = SharedHttpClient().NewRequest("GET", url);
  if (!req) {
    out.err = req.error();
    out.failure = HttpFailure::kRequest;
    return out;
  }
  HttpLimits limits;
  limits.connect = settings.monitor.requestLimit;
  limits.stall = std::chrono::seconds(0);
  limits.total = settings.monitor.requestLimit;
  req->SetLimits(limits);
  ReplyStream stream;
  stream.on_head = [&](const HttpReply& head) {
    out.head = head;
    if (only200 && head.status != 200) {
      return Error(EPROTO, fmt::format("received non-200 response code: {}", head.status));
    }
    return Error();
  };
  stream.on_body = CollectBody(
      out.body, kMaxStatusReply,
      Error(EMSGSIZE, fmt::format("status reply larger than {} bytes", kMaxStatusReply)));
  auto reply = req->Perform(stream);
  if (!reply) {
    out.err = reply.error();
    out.failure = req->failure();
  }
  return out;
}

// Failures of this process rather than of the peer: the request never
// left, so they say nothing about whether the simulator runs. The HTTP
// library reports a socket it could not open as a failed connect without
// the cause, so a failure before any reply is checked by opening a socket
// here; descriptors freed in between only make the answer "stopped", as
// before.
bool IsLocalErrno(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS; }

bool IsLocalFailure(const Error& err, bool before_reply) {
  if (IsLocalErrno(err.kind())) return true;
  if (!before_reply) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return IsLocalErrno(errno);
}

// The "SID" member of a status reply when it is a number.
std::optional<int64_t> ReplySID(const std::string& body) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("SID");
  if (it == parsed->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

enum class Patience {
  kRetry,         // the launcher runs and the simulator answered recently enough
  kGiveUp,        // the launcher runs, but nothing has answered for too long
  kLauncherGone,  // the launcher has ended or cannot be known: the port decides
};

// What a failed look at the simulator means, judged by its launcher and
// the time since the last answer (or since the watch began).
class LauncherWatch {
 public:
  LauncherWatch(const Simulation& sim, const DaemonSettings& settings)
      : sim_(sim),
        timing_(settings.monitor),
        orvshell_(settings.programs.orvshell),
        last_answer_(timing_.clock->Now()) {}

  void Answered() {
    last_answer_ = timing_.clock->Now();
    told_ = false;
  }

  Patience Judge() {
    LauncherCheck launcher = CheckLauncher(sim_.SID, sim_.Directory, orvshell_);
    if (launcher.state != LauncherState::kRunning) return Patience::kLauncherGone;
    if (timing_.clock->Now() - last_answer_ >= timing_.unansweredLimit) {
      Logf(
          "monitorSimulator: SID {}, no answer from the simulator for {} although its launcher "
          "(pid {}) runs; giving up on it\n",
          sim_.SID, DurationText(timing_.unansweredLimit), launcher.pid);
      return Patience::kGiveUp;
    }
    if (!told_) {
      Logf(
          "monitorSimulator: SID {}, the simulator did not answer but its launcher (pid {}) "
          "runs; asking again\n",
          sim_.SID, launcher.pid);
      told_ = true;
    }
    return Patience::kRetry;
  }

 private:
  const Simulation& sim_;
  const MonitorTiming& timing_;
  const std::string& orvshell_;
  Clock::TimePoint last_answer_;
  bool told_ = false;  // the retry line is logged once per silence
};

}  // namespace

Error StartMonitorTask(const DaemonSettings& settings, DaemonState& state, Simulation sim) {
  // Detached: the task ends with its simulation, with the cancellation or
  // with the process; state.monitors counts it, so a state that goes away
  // first (in a test) trips the cancellation and waits for it. The token is
  // taken here, on the starting task.
  std::stop_token stop = state.cancel.get_token();
  state.monitors.Started();
  try {
    std::thread([&settings, &state, sim = std::move(sim), stop = std::move(stop)]() mutable {
      monitorSimulator(settings, state, std::move(sim), stop);
      state.monitors.Ended();
    }).detach();
  } catch (const std::system_error& e) {
    state.monitors.Ended();
    return Error(e.code().value(), std::string("start monitor task: ") + e.what());
  }
  return Error();
}

void monitorSimulator(const DaemonSettings& settings, DaemonState& state, Simulation sim,
                      std::stop_token stop) {
  // Read once, before the first line is logged: the waits of this task do
  // not change under it.
  const MonitorTiming timing = settings.monitor;
  Logf("monitorSimulator: monitoring simulator for SID {} @ {}\n", sim.SID, sim.BaseURL);
  if (!SleepUnlessStopped(*timing.clock, timing.firstWait, stop)) return;
  LauncherWatch launcher(sim, settings);

  if (!sim.FQSimStatusURL.empty()) {
    Logf("monitorSimulator: simulator @ {}\n", sim.BaseURL);
  } else {
    for (int attempt = 1;; ++attempt) {
      if (FindRunningSimulator(settings, state, sim)) {
        Logf("monitorSimulator: found running simulator for SID {} @ {}\n", sim.SID, sim.BaseURL);
        break;
      }
      if (!SleepUnlessStopped(*timing.clock, timing.findRetryWait, stop)) return;
      if (attempt >= timing.findAttempts && launcher.Judge() != Patience::kRetry) break;
    }
    if (sim.FQSimStatusURL.empty()) {
      endUnansweredSimulation(settings, state, sim);
      return;
    }
  }

  // With the launcher gone (or unknown) only time-outs are forgiven, and
  // only a few in a row: a busy simulator may be slow to answer, but a
  // refused connection means it is gone. While the launcher runs, every
  // failure is forgiven up to the unanswered limit.
  int timeouts = 0;
  launcher.Answered();
  for (;;) {
    if (!SleepUnlessStopped(*timing.clock, timing.pollInterval, stop)) return;
    PollOutcome outcome = pollSimulatorStatus(settings, sim);
    if (outcome == PollOutcome::kRunning) {
      timeouts = 0;
      launcher.Answered();
      continue;
    }
    if (outcome == PollOutcome::kLocalError) continue;
    Patience patience = launcher.Judge();
    if (patience == Patience::kRetry) continue;
    if (patience == Patience::kGiveUp) break;
    if (outcome == PollOutcome::kTimedOut && ++timeouts < timing.timeoutsToStop) continue;
    break;
  }
  Logf("SID: {}, simulator @ {} is no longer running", sim.SID, sim.BaseURL);
  Logf("Simulator @ {} is no longer running.\n", sim.BaseURL);
  endStoppedSimulation(settings, state, sim, stop);
}

PollOutcome pollSimulatorStatus(const DaemonSettings& settings, const Simulation& sim) {
  StatusReply reply = GetStatus(settings, sim.FQSimStatusURL, false);
  if (!reply.err.ok()) {
    bool before_head =
        reply.failure == HttpFailure::kSend || reply.failure == HttpFailure::kRequest;
    if (before_head) {
      Logf("isSimulatorRunning: SID={} failed to get simulator status: {}", sim.SID,
           reply.err.message());
    } else {
      Logf("isSimulatorRunning: SID={} error reading response body: {}", sim.SID,
           reply.err.message());
    }
    if (IsLocalFailure(reply.err, before_head)) return PollOutcome::kLocalError;
    return reply.err.Is(ETIMEDOUT) ? PollOutcome::kTimedOut : PollOutcome::kStopped;
  }
  if (reply.head.status != 200) {
    Logf("isSimulatorRunning: SID={} server returned error status: {}", sim.SID,
         LogSafe(reply.head.status_line));
  }
  // Our simulator has gone and another job's simulator took its port.
  if (auto other = ReplySID(reply.body); other && *other != sim.SID) {
    Logf("isSimulatorRunning: SID={} the status port answers for SID {}", sim.SID, *other);
    return PollOutcome::kStopped;
  }
  auto status = Decode<SimulatorStatus>(reply.body);
  if (!status) {
    Logf("isSimulatorRunning: SID={} error unmarshaling response body: {}", sim.SID,
         status.error().message());
    return PollOutcome::kStopped;
  }
  return PollOutcome::kRunning;
}

bool isSimulatorRunning(const DaemonSettings& settings, const Simulation& sim) {
  return pollSimulatorStatus(settings, sim) == PollOutcome::kRunning;
}

bool FindRunningSimulator(const DaemonSettings& settings, DaemonState& state, Simulation& sim) {
  std::vector<int> refused;
  for (int port = settings.monitor.firstPort; port <= settings.monitor.lastPort; ++port) {
    std::string url = fmt::format("http://127.0.0.1:{}/status", port);
    auto fetched = FetchSID(settings, url);
    if (!fetched) {
      if (fetched.error().Is(ECONNREFUSED)) {
        refused.push_back(port);
      } else {
        Logf("Error searching for sid on port {}: {}", port, fetched.error().message());
      }
      continue;
    }
    if (fetched->present && fetched->sid == sim.SID) {
      logNotListening(refused);
      Logf("vexd:  >>>>    **** CONNECTED ****   Connected with simulatorfor SID = {} on port {}\n",
           sim.SID, port);
      sim.SimPort = port;
      sim.BaseURL = fmt::format("http://127.0.0.1:{}", port);
      sim.FQSimStatusURL = url;
      state.sims.Add(sim.SID, 0);
      return true;
    }
  }
  logNotListening(refused);
  return false;
}

ScanAnswer SimulatorAnswersFor(const DaemonSettings& settings, int64_t sid) {
  ScanAnswer answer = ScanAnswer::kNo;
  for (int port = settings.monitor.firstPort; port <= settings.monitor.lastPort; ++port) {
    auto fetched = FetchSID(settings, fmt::format("http://127.0.0.1:{}/status", port));
    if (fetched && fetched->present && fetched->sid == sid) return ScanAnswer::kAnswers;
    if (!fetched && fetched.error().Is(ETIMEDOUT)) answer = ScanAnswer::kPerhaps;
  }
  return answer;
}

Result<FetchedSID> FetchSID(const DaemonSettings& settings, const std::string& url) {
  StatusReply reply = GetStatus(settings, url, true);
  if (!reply.err.ok()) {
    // A refused status comes back as the stream worded it.
    bool refused = reply.head.status != 200 && reply.head.status != 0;
    if (reply.failure == HttpFailure::kCaller && refused) return reply.err;
    return WordHttpFailure(reply.err, reply.failure,
                           HttpFailureWords("failed to send request")
                               .Receive("failed to read response body")
                               .Caller("failed to read response body"));
  }
  auto parsed = ParseJson(reply.body);
  if (!parsed) return parsed.error().Wrap("failed to unmarshal JSON");
  FetchedSID out;
  if (parsed->is_null()) return out;  // JSON null reads as an empty object
  if (!parsed->is_object()) {
    return Error(EBADMSG, fmt::format("failed to unmarshal JSON: want an object, got {}",
                                      parsed->type_name()));
  }
  auto it = parsed->find("SID");  // exact name: the simulator's own member
  if (it == parsed->end() || !it->is_number()) return out;
  out.present = true;
  if (it->is_number_integer() || it->is_number_unsigned()) {
    out.sid = it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? INT64_MAX
                                                                          : it->get<int64_t>();
  } else {
    // A fraction is cut off; values outside the range are held at its ends.
    double d = it->get<double>();
    out.sid = d >= 9.2233720368547758e18    ? INT64_MAX
              : d <= -9.2233720368547758e18 ? INT64_MIN
                                            : static_cast<int64_t>(d);
  }
  return out;
}

void logNotListening(const std::vector<int>& ports) {
  if (ports.empty()) return;
  std::string text = "nothing listening on ports: ";
  for (int p : ports) text += fmt::format("{} ", p);
  Logf("{}\n", text);
}

Result<std::optional<std::string>> CheckFatalError(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error().Wrap("failed to open log file");
  LineScanner scanner(std::move(*fd), kMaxLogLine);
  std::string line;
  while (scanner.Next(line)) {
    if (line.find(kFatalMarker) == std::string::npos) continue;
    std::string message;
    if (scanner.Next(message)) return std::optional<std::string>(std::move(message));
    break;  // the marker was on the last line, or the next line failed to read
  }
  if (!scanner.err().ok()) return scanner.err().Wrap("error reading log file");
  return std::optional<std::string>();
}

void endUnansweredSimulation(const DaemonSettings& settings, DaemonState& state, Simulation& sim) {
  auto names = GetFilenamesInDir(sim.Directory);
  if (!names) {
    ErrorEndThisSimulation(settings, state, sim, "no files found in the simulation directory", "");
    return;
  }
  bool found = Contains(*names, "finrep.csv");
  // Only a regular file under the archive's name is an archive to send; a
  // link or FIFO there is moved aside when the archive is built.
  bool foundResultsTar = Contains(*names, kResultsArchive) && OpenResultsArchive(sim.Directory);

  if (found) {
    if (!foundResultsTar) {
      auto archived = archiveSimulationResults(settings, state, sim);
      if (!archived) {
        Logf("monitorSimulator: failed archiveSimulationResults for SID {}, err = {}\n", sim.SID,
             archived.error().message());
        Logf("monitorSimulator: removing simulation with SID {}\n", sim.SID);
        ErrorEndThisSimulation(settings, state, sim, "archiveSimulationResults failed", "",
                               OnAccept::kKeepDirectory);
        return;
      }
    }
    bool accepted = false;
    if (Error err = sendEndSimulationRequest(settings, state, sim, &accepted); !err.ok()) {
      Logf("monitorSimulator: failed sendEndSimulationRequest for SID {}, err = {}\n", sim.SID,
           err.message());
      if (accepted) {
        // The dispatcher has the results: an error report now would
        // contradict them. Only the clean-up failed; the slot is freed.
        Logf("monitorSimulator: SID {} was accepted by the dispatcher; no error report\n", sim.SID);
        state.sims.Remove(sim.SID);
        return;
      }
      Logf("monitorSimulator: removing simulation with SID {}\n", sim.SID);
      // The results never reached the dispatcher, so they stay on disk.
      ErrorEndThisSimulation(settings, state, sim, "sendEndSimulationRequest failed", "",
                             OnAccept::kKeepDirectory);
      return;
    }
    Logf("monitorSimulator: successfully ended SID {}\n", sim.SID);
    return;
  }

  std::string fatal_message;
  if (auto fatal = CheckFatalError(sim.Directory + "/sim.log"); !fatal) {
    Logf("monitorSimulator: failed CheckFatalError for SID {}, err = {}\n", sim.SID,
         fatal.error().message());
  } else {
    fatal_message = fatal->value_or("");
  }
  int count = 0;
  bool archive_failed = false;
  if (!foundResultsTar) {
    auto archived = archiveSimulationResults(settings, state, sim);
    if (!archived) {
      Logf("monitorSimulator: failed archiveSimulationResults for SID {}, err = {}\n", sim.SID,
           archived.error().message());
      archive_failed = true;
    } else {
      count = *archived;
    }
  }
  if (count > 0) {
    ErrorEndThisSimulation(settings, state, sim, fatal_message,
                           JoinPath(sim.Directory, kResultsArchive));
    return;
  }
  // Files that failed to pack are still results: they stay on disk.
  ErrorEndThisSimulation(settings, state, sim, "There were no files in simulation directory\n", "",
                         archive_failed ? OnAccept::kKeepDirectory : OnAccept::kDeleteDirectory);
}

void endStoppedSimulation(const DaemonSettings& settings, DaemonState& state, Simulation& sim,
                          std::stop_token stop) {
  // A fault of the local system that may pass (a full disk, no descriptor
  // or memory to spare, an I/O error) is waited out with the report's
  // back-off, keeping the slot. Any other local failure would fail the same
  // way again: the job ends at once as an error, its folder moved where no
  // recovery deletes it.
  auto pause = settings.monitor.retryFirst;
  Result<int> result = 0;
  for (;;) {
    result = archiveSimulationResults(settings, state, sim);
    if (result) break;
    Logf("monitorSimulator: SID: {}, failed to archive simulation results: {}", sim.SID,
         result.error().message());
    if (!IsPassingLocalFault(result.error())) {
      ErrorEndThisSimulation(settings, state, sim, "archiveSimulationResults failed", "",
                             OnAccept::kKeepDirectory);
      return;
    }
    Logf("monitorSimulator: SID: {}, will try again to archive in {}\n", sim.SID,
         DurationText(pause));
    metrics::WaitingForRetry waiting(state.metrics);
    if (!SleepUnlessStopped(*settings.monitor.clock, pause, stop)) return;
    pause = std::min(pause * 2, settings.monitor.retryMax);
  }
  int count = *result;
  Logf("monitorSimulator: SID: {}, Archived simulation results to {}\n", sim.SID, sim.Directory);
  if (auto archive = OpenResultsArchive(sim.Directory); !archive) {
    Logf("monitorSimulator: SID: {}, failed to send EndSimulation request: {}", sim.SID,
         archive.error().Wrap("tellDispatcherEndSimulation: failed to open file").message());
    // Nothing matched the archive patterns and no earlier archive exists:
    // there are no results to keep.
    if (count == 0 && archive.error().Is(ENOENT)) {
      ErrorEndThisSimulation(settings, state, sim, "There were no files in simulation directory\n",
                             "");
    } else {
      ErrorEndThisSimulation(settings, state, sim, "results.tar.gz is not a plain file", "",
                             OnAccept::kKeepDirectory);
    }
    return;
  }
  pause = settings.monitor.retryFirst;
  std::optional<Clock::TimePoint> first_refusal;  // of the current run of 4xx replies
  for (;;) {
    bool accepted = false;
    int status = 0;
    Error err = sendEndSimulationRequest(settings, state, sim, &accepted, &status);
    if (err.ok()) return;
    Logf("monitorSimulator: SID: {}, failed to send EndSimulation request: {}", sim.SID,
         err.message());
    // Accepted but not cleaned up: the dispatcher has the results, so a
    // second report would be wrong. The entry stays until the next start.
    if (accepted) return;
    // A job the dispatcher no longer has (404, 410) can never be reported,
    // nor can one it keeps refusing as a bad request for a day: the results
    // are moved out of the simulations folder and the slot is freed.
    Refusal refusal = status == 0 ? Refusal::kRetry : ClassifyRefusal(status);
    if (refusal != Refusal::kRetryForADay) first_refusal.reset();
    if (refusal == Refusal::kRetryForADay && !first_refusal) {
      first_refusal = settings.monitor.clock->Now();
    }
    bool give_up =
        refusal == Refusal::kFinal ||
        (first_refusal && settings.monitor.clock->Now() - *first_refusal >= kRefusalRetryLimit);
    if (give_up) {
      Error gave_up = GiveUpDelivery(settings, state, sim,
                                     fmt::format("EndSimulation refused with status {}", status));
      if (gave_up.ok()) return;
      Logf("monitorSimulator: SID: {}, {}\n", sim.SID, gave_up.message());
    }
    // The results stay on disk and the entry keeps its slot until the
    // dispatcher has them.
    Logf("monitorSimulator: SID: {}, will try again to report in {}\n", sim.SID,
         DurationText(pause));
    metrics::WaitingForRetry waiting(state.metrics);
    if (!SleepUnlessStopped(*settings.monitor.clock, pause, stop)) return;
    pause = std::min(pause * 2, settings.monitor.retryMax);
  }
}

}  // namespace velk::vexd
