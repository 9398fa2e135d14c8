/*
 * Tests the daemon's start-up recovery, RebuildSimulatorList. It reads the machine id, asks the
 * dispatcher for GetMachineQueue, keeps the folders whose names parse to a listed SID, and deletes
 * the rest. For each listed job it re-attaches a running simulator, reports results with
 * EndSimulation, or books the job again with Rebook. RecoveryTest shortens the monitor timings,
 * reserves a block of ports for simulators, answers through a FakeDispatcher configured by Answer,
 * and captures the log. Its helpers build queue replies, folders and archives, and read back the
 * commands the dispatcher saw in order. findSimulationFile and buildSimFromQueueItem are tested on
 * their own at the end.
 */
#include "vexd/recovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "common/archive.h"
#include "common/host.h"
#include "common/protocol.h"
#include "common/wire.h"
#include "vexd/ending.h"
#include "vexd/launch.h"
#include "vexd/launcher.h"
#include "vexd/monitor.h"
#include "vexd_test_support.h"

namespace velk::vexd {
namespace {

using testing::Exists;
using testing::FakeDispatcher;
using testing::FakeLauncher;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::OnPort;
using testing::PortBlock;
using testing::ReadFile;
using testing::Received;
using testing::TempDir;
using testing::TestPeer;
using testing::WaitFor;
using testing::WriteFile;

using Files = std::map<std::string, std::string>;

// The command of a request as the dispatcher saw it ("" when unreadable).
std::string CommandOf(const Received& r) {
  // A multipart request carries its JSON in the first part and the archive in the second; a plain
  // request carries the JSON in the body.
  std::string json = r.parts.empty() ? r.body : r.parts[0].data;
  auto parsed = ParseJson(json);
  // A body that does not parse, or that is not an object with a Command member, counts as "".
  if (!parsed || !parsed->is_object() || !parsed->contains("Command")) return "";
  return (*parsed)["Command"].get<std::string>();
}

// The MachineID is always "m-1", the id SetUp writes into the machine-id file. The doubled braces
// are fmt's escapes for literal braces.
std::string Item(int64_t sid, int64_t state, const std::string& file = "job.json5") {
  return fmt::format(R"({{"SID":{},"File":"{}","MachineID":"m-1","State":{}}})", sid, file, state);
}

std::string QueueReply(const std::vector<std::string>& items) {
  std::string data;
  // Items are joined with commas, so an empty vector gives "Data":[].
  for (const auto& i : items) data += (data.empty() ? "" : ",") + i;
  return R"({"Status":"success","Data":[)" + data + "]}";
}

// A small whole results archive made by our own writer, in `dir`.
std::string MakeArchive(const std::string& dir, const std::string& member) {
  WriteFile(dir + "/.src/" + member, "rows\n");
  std::string path = dir + "/archive.tmp";
  EXPECT_TRUE(WriteTarGz(path, {{dir + "/.src/" + member, member}}).ok());
  std::string bytes = ReadFile(path);
  std::filesystem::remove_all(dir + "/.src");
  std::filesystem::remove(path);
  return bytes;
}

class RecoveryTest : public ::testing::Test {
 protected:
  // The first machine-id path holds "m-1". The monitor timings are cut to tens of milliseconds so
  // the monitors poll, retry and give up within a test. The monitors look for simulators only on
  // the three reserved ports.
  void SetUp() override {
    WriteFile(ids_ / "machine-id", "m-1\n");
    settings.machineId = {ids_ / "machine-id", ids_ / "none"};
    settings.monitor.firstWait = std::chrono::milliseconds(10);
    settings.monitor.pollInterval = std::chrono::milliseconds(30);
    settings.monitor.requestLimit = std::chrono::milliseconds(500);
    settings.monitor.retryFirst = std::chrono::milliseconds(20);
    settings.monitor.retryMax = std::chrono::milliseconds(40);
    settings.monitor.firstPort = ports_.base();
    settings.monitor.lastPort = ports_.last();
    settings.recovery.slotWait = std::chrono::milliseconds(20);
    settings.cfg.VexdSimulationsDir = root_.path();
    settings.cfg.FQDispatcherURL = dispatcher_.url();
    settings.cfg.MaxSimulations = 4;
    std::filesystem::create_directories(settings.SimulationsRoot());
    Answer(QueueReply({}));
  }

  // GetMachineQueue answers `queue`; Rebook answers "no items"; reports
  // are accepted.
  void Answer(const std::string& queue, int status = 200,
              const std::string& type = "application/json") {
    // The reply text is captured by value, so the handler keeps its own copy after Answer returns.
    // Rebook is refused with "no items in queue", and every other report is accepted.
    dispatcher_.Respond([=](const Received& r, httplib::Response& res) {
      if (CommandOf(r) == "GetMachineQueue") {
        res.status = status;
        res.set_content(queue, type);
      } else if (CommandOf(r) == "Rebook") {
        res.set_content(R"({"Status":"error","Message":"no items in queue"})", "application/json");
      } else {
        res.set_content(R"({"Status":"success","Message":"ok"})", "application/json");
      }
    });
  }

  void Folder(const std::string& name, const Files& files = {}) {
    std::filesystem::create_directories(settings.SimulationsRoot() + "/" + name);
    for (const auto& [file, content] : files)
      WriteFile(settings.SimulationsRoot() + "/" + name + "/" + file, content);
  }
  bool HasFolder(const std::string& name) {
    return Exists(settings.SimulationsRoot() + "/" + name);
  }

  // Commands the dispatcher received after GetMachineQueue, in order.
  std::vector<std::string> Commands() {
    // GetMachineQueue is left out, so an empty result means recovery sent nothing beyond its one
    // query.
    std::vector<std::string> out;
    for (const auto& r : dispatcher_.received()) {
      if (CommandOf(r) != "GetMachineQueue") out.push_back(CommandOf(r));
    }
    return out;
  }
  // The archive uploaded with the first EndSimulation.
  std::string Uploaded() {
    for (const auto& r : dispatcher_.received()) {
      // Only an EndSimulation that carries a second part, the archive, counts; its bytes are
      // returned.
      if (CommandOf(r) == "EndSimulation" && r.parts.size() == 2) return r.parts[1].data;
    }
    return "";
  }

  // A simulator answering for `sid` on the i-th port of the scan.
  std::unique_ptr<TestPeer> Simulator(int64_t sid, int i) {
    // The port was held by the block so nothing else could take it; it is freed just before the
    // peer binds to it.
    ports_.Release(i);
    auto server = std::make_unique<TestPeer>(OnPort{ports_.base() + i});
    // Every status poll bumps polls_ and answers with this simulator's SID, which is how the
    // monitors recognise the job.
    server->server().Get("/status", [sid, this](const httplib::Request&, httplib::Response& res) {
      ++polls_;
      res.set_content(fmt::format(R"({{"SID":{},"RunDuration":"1m"}})", sid), "application/json");
    });
    server->Start();
    return server;
  }

  TempDir root_;
  TempDir ids_;
  // Reserves three consecutive ports; SetUp makes them the range the monitors scan.
  PortBlock ports_{3};
  FakeDispatcher dispatcher_;
  LogCapture log_;
  // Atomic because the simulator's server thread increments it while the test thread reads it.
  std::atomic<int> polls_{0};

  // Declared last, so destroyed first: the monitor tasks started with them
  // end while the folders, peers and log capture they use still exist.
 protected:
  DaemonSettings settings;
  DaemonState state;
};

// ---- answers that are not a job list ----

TEST_F(RecoveryTest, NoUsableAnswerKeepsEveryFolder) {
  // Each case leaves both folders and every file in place, sends no command, and logs its cause. A
  // refusal or an empty body reads as "no jobs pending"; text that does not decode to a job list
  // is logged as an unmarshaling error. The recovery itself still returns success.
  struct Case {
    std::string name;
    int status;
    std::string type;
    std::string body;
    std::string logged;
  } cases[] = {
      {"503", 503, "text/plain", "down",
       "dispatcher has no jobs currently pending on this machine"},
      {"empty 200", 200, "application/json", "", "dispatcher has no jobs currently pending"},
      {"HTML page with 200", 200, "text/html", "<html><body>Bad gateway</body></html>",
       "Error unmarshaling response: "},
      {"list cut off", 200, "application/json",
       R"({"Status":"success","Data":[)" + Item(7, 3) + ",{\"SID\":8,",
       "Error unmarshaling response: unexpected end of JSON input"},
      {"member of the wrong type", 200, "application/json",
       R"({"Status":"success","Data":[{"SID":"7","State":3}]})", "Error unmarshaling response: "},
      {"error record without Data", 200, "application/json",
       R"({"Status":"error","Message":"database down"})",
       "Error unmarshaling response: the reply holds no \"Data\" list of jobs"},
      {"JSON null", 200, "application/json", "null", "Error unmarshaling response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder("7", {{"finrep.csv", "results"}});
    Folder("abc", {{"notes.csv", "x"}});
    Answer(c.body, c.status, c.type);
    ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());
    EXPECT_TRUE(HasFolder("7"));
    EXPECT_TRUE(HasFolder("abc"));
    EXPECT_EQ(ReadFile(settings.SimulationsRoot() + "/7/finrep.csv"), "results");
    EXPECT_THAT(Commands(), ::testing::IsEmpty());
    EXPECT_THAT(log_.Undated(), HasSubstr(c.logged));
    EXPECT_THAT(log_.Undated(), Not(HasSubstr("Deleting simulation")));
  }
}

TEST_F(RecoveryTest, UnreachableDispatcherKeepsEveryFolder) {
  // A reserved port with no listener, so the connection is refused.
  PortBlock refusing(1);
  settings.cfg.FQDispatcherURL = "http://127.0.0.1:" + std::to_string(refusing.base()) + "/command";
  Folder("7", {{"finrep.csv", "results"}});
  ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());
  EXPECT_TRUE(HasFolder("7"));
  EXPECT_EQ(log_.Undated(), "dispatcher has no jobs currently pending on this machine\n");
}

// A dispatcher that never answers GetMachineQueue is given up after the
// stall limit, and taken like no answer: every folder stays.
TEST_F(RecoveryTest, HungDispatcherKeepsEveryFolder) {
  // The dispatcher's handler blocks until release is set, and the stall limit is cut to one
  // second. The request count of 1 shows the query is not retried.
  testing::ShortStall short_stall(std::chrono::seconds(1));
  std::promise<void> release;
  dispatcher_.Respond(testing::Hang(release.get_future().share()));
  Folder("7", {{"finrep.csv", "results"}});
  ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());
  EXPECT_TRUE(HasFolder("7"));
  EXPECT_EQ(dispatcher_.count(), 1u);
  EXPECT_EQ(log_.Undated(), "dispatcher has no jobs currently pending on this machine\n");
  // Releases the blocked handler so the fake dispatcher can shut down.
  release.set_value();
}

TEST_F(RecoveryTest, MachineIdentityIsTheOnlyFailure) {
  // Neither candidate file exists, so the error carries ENOENT and no request is ever sent.
  settings.machineId = {ids_ / "none", ids_ / "none either"};
  Error err = RebuildSimulatorList(settings, state);
  EXPECT_THAT(err.message(), ::testing::StartsWith("failed to get machine ID: open "));
  EXPECT_TRUE(err.Is(ENOENT));
  EXPECT_EQ(dispatcher_.count(), 0u);
}

// ---- matching folders to jobs ----

TEST_F(RecoveryTest, FoldersMatchedBySIDAndTheRestDeleted) {
  // An empty list and a null Data are both a valid answer of no jobs, unlike the failures above.
  // Every folder goes, but a plain file in the root is left alone.
  for (const char* reply : {R"({"Status":"success","Data":[]})", R"({"Status":"","Data":null})"}) {
    SCOPED_TRACE(reply);
    Folder("5", {{"finrep.csv", "r"}});
    Folder("abc");
    WriteFile(settings.SimulationsRoot() + "/stray.txt", "a file, not a folder");
    Answer(reply);
    ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());
    EXPECT_FALSE(HasFolder("5"));
    EXPECT_FALSE(HasFolder("abc"));
    EXPECT_TRUE(HasFolder("stray.txt"));
  }
  EXPECT_THAT(log_.Undated(), HasSubstr("Deleting simulation not found in dispatcher: 5\n"
                                        "Deleting simulation not found in dispatcher: abc\n"));
}

// Folder names are parsed as SIDs, so "+0042" and "042" both name SID 42, and only the first in
// name order is kept. "99999999999999999999" does not fit a 64-bit SID and is deleted. Job 9 has
// no folder, and no command is sent for archived or error jobs. The log counts all five folders.
TEST_F(RecoveryTest, ArchivedAndErrorJobsKeepTheirFoldersUntouched) {
  settings.vexdHomeDir = "/opt/vexd";
  // "+0042" comes before "042" in name order, so it is the folder of SID 42.
  Folder("+0042", {{"finrep.csv", "r"}});
  Folder("042", {{"finrep.csv", "r"}});
  Folder("8", {{"job.json5", "{}"}});
  Folder("abc");
  Folder("99999999999999999999");  // beyond the SID range: no SID
  Answer(QueueReply({Item(42, kStateArchived), Item(8, kStateError), Item(9, 6)}));
  ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());

  EXPECT_TRUE(HasFolder("+0042"));
  EXPECT_EQ(ReadFile(settings.SimulationsRoot() + "/+0042/finrep.csv"), "r");
  EXPECT_FALSE(Exists(settings.SimulationsRoot() + "/+0042/results.tar.gz"));
  EXPECT_TRUE(HasFolder("8"));
  EXPECT_FALSE(HasFolder("042"));
  EXPECT_FALSE(HasFolder("abc"));
  EXPECT_FALSE(HasFolder("99999999999999999999"));
  EXPECT_THAT(Commands(), ::testing::IsEmpty());
  EXPECT_EQ(log_.Undated(),
            "VEXD: number of in-progress directories found in /opt/vexd at startup: 5\n"
            "VEXD: dispatcher reports 3 simulations belonging to this machine\n"
            "      SIDs = 42 8 9 \n"
            "VEXD: these SID simulation directories are in vexd's simulation directory:\n"
            "      DIRS = +0042 042 8 99999999999999999999 abc \n"
            "Found simulation to recover: 42\n"
            "Found simulation to recover: 8\n"
            "Deleting simulation not found in dispatcher: 042\n"
            "Deleting simulation not found in dispatcher: 99999999999999999999\n"
            "Deleting simulation not found in dispatcher: abc\n");
}

// ---- the decision table, with no simulator running ----

TEST_F(RecoveryTest, EachStateEndsOrRebooksByItsFiles) {
  // whole is a valid archive holding finrep.csv. It is used in the finished cases so a present
  // archive can be told apart from one rebuilt out of the folder's files.
  const std::string whole = MakeArchive(root_.path(), "finrep.csv");
  struct Case {
    std::string name;
    int64_t state;
    bool folder;
    Files files;
    std::string command;  // what the dispatcher receives; "" for nothing
    std::string logged;
    std::vector<std::string> members;  // of the archive sent
  } cases[] = {
      {"executing, old-finrep.csv.bak",
       kStateExecuting,
       true,
       {{"old-finrep.csv.bak", "f"}, {"job.json5", "{}"}},
       "EndSimulation",
       "Successfully archived results for simulation: 7",
       {"job.json5"}},
      {"executing, no result file",
       kStateExecuting,
       true,
       {{"job.json5", "{}"}},
       "Rebook",
       "vexd >>>> rebooking sid = 7",
       {}},
      {"executing, no folder",
       kStateExecuting,
       false,
       {},
       "Rebook",
       "vexd >>>> rebooking sid = 7",
       {}},
      {"booked, finrep.csv",
       kStateBooked,
       true,
       {{"finrep.csv", "f"}, {"job.json5", "{}"}},
       "EndSimulation",
       "vexd >>>> booked simulation recovered",
       {"finrep.csv", "job.json5"}},
      {"booked, package below the folder",
       kStateBooked,
       true,
       {{"in/job.tar.gz", "pkg"}},
       "Rebook",
       "RECOVER BOOKED SIMULATION",
       {}},
      {"booked, no job file",
       kStateBooked,
       true,
       {{"sim.log", "x"}},
       "Rebook",
       "Simulation for SID: 7 - Missing config file in directory: ",
       {}},
      {"booked, no folder", kStateBooked, false, {}, "Rebook", "Rebooking SID=7...", {}},
      {"finished, results.tar.gz",
       kStateFinished,
       true,
       {{"results.tar.gz", whole}, {"simstats.csv", "s"}},
       "EndSimulation",
       "vexd >>>> Simulation: 7 - results archived in ",
       {"finrep.csv"}},
      {"finished, damaged results.tar.gz",
       kStateFinished,
       true,
       {{"results.tar.gz", whole.substr(0, whole.size() - 3)}, {"finrep.csv", "f"}},
       "EndSimulation",
       "is not a complete archive",
       {"finrep.csv"}},
      {"finished, simstats.csv only",
       kStateFinished,
       true,
       {{"simstats.csv", "s"}},
       "EndSimulation",
       "vexd >>>> Simulation: 7 - results archived in ",
       {"simstats.csv"}},
      {"finished, nothing",
       kStateFinished,
       true,
       {{"job.json5", "{}"}},
       "Rebook",
       "vexd >>>> REBOOKING SID: 7 TO PROPERLY GENERATE RESULTS",
       {}},
      {"finished, only a damaged archive",
       kStateFinished,
       true,
       {{"results.tar.gz", "<html>"}},
       "Rebook",
       "vexd >>>> NO RESULTS FROM SIMULATOR FOUND for SID: 7",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, its own dispatcher and its own log capture, so commands and
    // log lines from earlier cases do not mix in.
    std::filesystem::remove_all(settings.SimulationsRoot() + "/7");
    if (c.folder) Folder("7", c.files);
    FakeDispatcher dispatcher;
    settings.cfg.FQDispatcherURL = dispatcher.url();
    std::string queue = QueueReply({Item(7, c.state)});
    dispatcher.Respond([&](const Received& r, httplib::Response& res) {
      res.set_content(CommandOf(r) == "GetMachineQueue" ? queue : R"({"Status":"success"})",
                      "application/json");
    });
    LogCapture log;
    ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());

    std::vector<std::string> commands;
    std::string uploaded;
    for (const auto& r : dispatcher.received()) {
      if (CommandOf(r) == "GetMachineQueue") continue;
      commands.push_back(CommandOf(r));
      if (r.parts.size() == 2) uploaded = r.parts[1].data;
    }
    // Exactly one command per case, after the queue query.
    EXPECT_EQ(commands, std::vector<std::string>{c.command});
    EXPECT_THAT(log.Undated(), HasSubstr(c.logged));
    // A report must also remove the folder and send an archive that passes CheckTarGz. Its
    // unpacked names are sorted before comparing, since directory iteration order is unspecified.
    if (c.command == "EndSimulation") {
      EXPECT_FALSE(HasFolder("7")) << "reported jobs leave no folder";
      WriteFile(root_ / "sent.tar.gz", uploaded);
      Error whole_sent = CheckTarGz(root_ / "sent.tar.gz");
      EXPECT_TRUE(whole_sent.ok()) << whole_sent.message();
      std::string out = root_ / "sent";
      std::filesystem::remove_all(out);
      std::filesystem::create_directories(out);
      ASSERT_TRUE(UntarGz(root_ / "sent.tar.gz", out).ok());
      std::vector<std::string> got;
      for (const auto& e : std::filesystem::directory_iterator(out)) {
        got.push_back(e.path().filename());
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.members);
    } else {
      EXPECT_FALSE(Exists(settings.SimulationsRoot() + "/7/results.tar.gz"))
          << "a damaged archive is never left to be sent";
    }
  }
}

// results.tar.gz is only ever a regular file the daemon wrote. Whatever
// else a job leaves under that name is moved aside without being followed
// or waited on, and the archive is built again from the job's files, so
// the dispatcher receives the job's own results.
TEST_F(RecoveryTest, ArchiveNameThatIsNoFileIsMovedAsideAndRebuilt) {
  // elsewhere holds a valid archive of foreign.csv. Any sign of foreign.csv in the upload would
  // mean the link was followed.
  const std::string elsewhere = root_.path() + "/elsewhere.tar.gz";
  WriteFile(elsewhere, MakeArchive(root_.path(), "foreign.csv"));
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"a link to another archive",
       [&](const std::string& path) { std::filesystem::create_symlink(elsewhere, path); }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"a folder", [](const std::string& path) { std::filesystem::create_directories(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(settings.SimulationsRoot() + "/7");
    Folder("7", {{"finrep.csv", "rows\n"}});
    const std::string path = settings.SimulationsRoot() + "/7/results.tar.gz";
    c.make(path);
    FakeDispatcher dispatcher;
    settings.cfg.FQDispatcherURL = dispatcher.url();
    std::string queue = QueueReply({Item(7, kStateFinished)});
    dispatcher.Respond([&](const Received& r, httplib::Response& res) {
      res.set_content(CommandOf(r) == "GetMachineQueue" ? queue : R"({"Status":"success"})",
                      "application/json");
    });
    LogCapture log;
    // Recovery runs on another thread, so a FIFO opened for reading with no writer cannot hang the
    // test; it waits up to 20 s.
    auto recovered =
        std::async(std::launch::async, [this] { return RebuildSimulatorList(settings, state); });
    if (recovered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Stuck on the FIFO: a writer that comes and goes releases it.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the recovery blocked on " << path;
    }
    ASSERT_TRUE(recovered.get().ok());
    std::string uploaded;
    int reports = 0;
    for (const auto& r : dispatcher.received()) {
      if (CommandOf(r) != "EndSimulation") continue;
      ++reports;
      if (r.parts.size() == 2) uploaded = r.parts[1].data;
    }
    // Exactly one report, holding the job's own finrep.csv and not the foreign archive.
    ASSERT_EQ(reports, 1) << log.Undated();
    WriteFile(root_.path() + "/sent.tar.gz", uploaded);
    std::string out = root_.path() + "/sent";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    ASSERT_TRUE(UntarGz(root_.path() + "/sent.tar.gz", out).ok());
    EXPECT_TRUE(Exists(out + "/finrep.csv")) << "the job's own results were sent";
    EXPECT_FALSE(Exists(out + "/foreign.csv"));
    EXPECT_THAT(log.Undated(), HasSubstr("is not a regular file; moved aside to "));
  }
}

TEST_F(RecoveryTest, FailedReportKeepsTheFolder) {
  // Every report is answered with status 500. The folder and the archive built for it stay for a
  // later start, and recovery does not send it again.
  Folder("7", {{"finrep.csv", "f"}});
  dispatcher_.Respond([](const Received& r, httplib::Response& res) {
    if (CommandOf(r) == "GetMachineQueue") {
      res.set_content(QueueReply({Item(7, kStateExecuting)}), "application/json");
    } else {
      res.status = 500;
    }
  });
  ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());
  EXPECT_TRUE(HasFolder("7"));
  EXPECT_TRUE(Exists(settings.SimulationsRoot() + "/7/results.tar.gz"));
  EXPECT_THAT(log_.Undated(),
              HasSubstr("Simulation: 7 - error occurred sending end request: error: "
                        "tellDispatcherEndSimulation: unexpected status code: 500\n"));
  EXPECT_EQ(Commands(), std::vector<std::string>{"EndSimulation"});
}

// A job deleted at the dispatcher between its listing and its report: the
// refusal is final, so the results leave the simulations folder that the
// next start clears of jobs the dispatcher no longer lists.
TEST_F(RecoveryTest, ReportRefusedForGoodMovesTheResultsOut) {
  // A 404 or 410 moves the folder's files, and the archive built from them, into the undelivered
  // folder for that SID. The folder is cleared first because both statuses reuse SID 7.
  for (int status : {404, 410}) {
    SCOPED_TRACE(status);
    std::filesystem::remove_all(UndeliveredDir(settings, 7));
    Folder("7", {{"finrep.csv", "f"}});
    dispatcher_.Respond([status](const Received& r, httplib::Response& res) {
      if (CommandOf(r) == "GetMachineQueue") {
        res.set_content(QueueReply({Item(7, kStateFinished)}), "application/json");
      } else {
        res.status = status;
      }
    });
    ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());
    EXPECT_FALSE(HasFolder("7"));
    EXPECT_EQ(ReadFile(UndeliveredDir(settings, 7) + "/finrep.csv"), "f");
    EXPECT_TRUE(Exists(UndeliveredDir(settings, 7) + "/results.tar.gz"));
  }
}

// ---- running simulators ----

TEST_F(RecoveryTest, RunningSimulatorsAreReattachedAndPolledToTheirEnd) {
  // Simulators answer on the second and third ports of the scan. Both the executing job and the
  // booked one are re-attached, because a simulator answers for each.
  Folder("7", {{"job.json5", "{}"}});
  Folder("8", {{"job.tar.gz", "pkg"}});
  auto sim7 = Simulator(7, 1);
  auto sim8 = Simulator(8, 2);
  Answer(QueueReply({Item(7, kStateExecuting), Item(8, kStateBooked)}));
  ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());

  EXPECT_TRUE(state.sims.Contains(7));
  EXPECT_TRUE(state.sims.Contains(8));
  EXPECT_THAT(log_.Undated(),
              HasSubstr("vexd >>>> connected with running simulator for sid = 7\n"));
  int before = polls_;
  // Four more polls than before show the monitors keep polling after recovery has returned.
  EXPECT_TRUE(WaitFor([&] { return polls_ >= before + 4; })) << "the monitors poll";
  EXPECT_THAT(Commands(), ::testing::IsEmpty());

  // When the simulators stop answering, their monitors end the jobs.
  WriteFile(settings.SimulationsRoot() + "/7/finrep.csv", "f");
  sim7->Stop();
  sim8->Stop();
  EXPECT_TRUE(WaitFor([&] { return state.sims.Count() == 0; }));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"EndSimulation", "EndSimulation"}));
  EXPECT_FALSE(HasFolder("7"));
}

// Re-attaching and reporting never wait for a slot, and the recovery's
// decisions are told before anything waits; only the Rebook waits, until
// the re-attached simulation has ended and freed the only slot.
TEST_F(RecoveryTest, OnlyARebookWaitsForAFreeSlot) {
  // With one slot, 7 is re-attached and holds it, 8 is finished and reported at once, and 9 has no
  // folder and needs a Rebook. hooks.decided fires once the decisions are made; hooks.waiting
  // fires on each look for a free slot.
  settings.cfg.MaxSimulations = 1;
  Folder("7", {{"job.json5", "{}"}});
  Folder("8", {{"simstats.csv", "s"}});
  auto sim7 = Simulator(7, 1);
  Answer(QueueReply({Item(7, kStateExecuting), Item(9, kStateBooked), Item(8, kStateFinished)}));
  std::atomic<bool> decided{false}, done{false};
  std::atomic<int> looks{0};
  RecoveryHooks hooks;
  hooks.decided = [&] { decided = true; };
  hooks.waiting = [&] { ++looks; };
  std::thread recovery([&] {
    EXPECT_TRUE(RebuildSimulatorList(settings, state, hooks).ok());
    done = true;
  });

  ASSERT_TRUE(WaitFor([&] { return decided.load(); }));
  EXPECT_TRUE(state.sims.Contains(7));
  EXPECT_EQ(Commands(), std::vector<std::string>{"EndSimulation"}) << "8 is reported at once";
  EXPECT_FALSE(HasFolder("8"));
  // Two or more looks, with recovery not yet returned, show the Rebook is still waiting for the
  // slot.
  ASSERT_TRUE(WaitFor([&] { return looks >= 2; })) << "9 waits for the slot 7 holds";
  EXPECT_FALSE(done);
  EXPECT_THAT(log_.Undated(),
              HasSubstr("vexd >>>> sid = 9 waits for a free slot to be booked again\n"));

  WriteFile(settings.SimulationsRoot() + "/7/finrep.csv", "f");
  sim7->Stop();  // 7 ends and frees its slot
  recovery.join();
  // The Rebook follows 7's report, so it was sent only after 7's slot was freed.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"EndSimulation", "EndSimulation", "Rebook"}));
}

// A job whose launcher still runs is never booked again, though no
// simulator answers for it: it is re-attached, and its monitor keeps
// looking for the status port.
TEST_F(RecoveryTest, JobWithALiveLauncherIsReattachedNotRebooked) {
  settings.programs.orvshell = "/opt/velk-test/bin/orvshell";
  settings.monitor.findRetryWait = std::chrono::milliseconds(10);
  Folder("7", {{"job.json5", "{}"}});
  Folder("8", {{"job.json5", "{}"}});
  // 7 was started by this daemon's predecessor with a record, 8 by an older
  // one without.
  FakeLauncher launcher7(settings.programs.orvshell, 7, settings.SimulationsRoot() + "/7");
  FakeLauncher launcher8(settings.programs.orvshell, 8, settings.SimulationsRoot() + "/8");
  ASSERT_TRUE(WriteLauncherRecord(settings.SimulationsRoot() + "/7", launcher7.pid()).ok());
  Answer(QueueReply({Item(7, kStateExecuting), Item(8, kStateBooked)}));
  ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());
  EXPECT_THAT(Commands(), ::testing::IsEmpty());
  EXPECT_TRUE(state.sims.Contains(7));
  EXPECT_TRUE(state.sims.Contains(8));
  // The log names each job and the pid of its launcher.
  for (const FakeLauncher* l : {&launcher7, &launcher8}) {
    int64_t sid = l == &launcher7 ? 7 : 8;
    EXPECT_THAT(log_.Undated(),
                HasSubstr(fmt::format("vexd >>>> sid = {}: its launcher (pid {}) still "
                                      "runs; watching it instead of booking it again\n",
                                      sid, l->pid())));
  }
  EXPECT_TRUE(Exists(settings.SimulationsRoot() + "/7/job.json5"));
  // Once the launchers end, the monitors end the jobs from their files.
  launcher7.Kill();
  launcher8.Kill();
  EXPECT_TRUE(WaitFor([&] { return state.sims.Count() == 0; }));
  // Nothing ever answered: each is ended as an error with what its folder
  // holds.
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"SimulationErrorWithFile", "SimulationErrorWithFile"}));
}

// ---- no Rebook: paused, or no slots at all ----

TEST_F(RecoveryTest, PausedOrSlotlessRecoveryBooksNothingAgain) {
  struct Case {
    std::string name;
    bool paused;
    int64_t max;
    std::string logged;
  } cases[] = {
      {"paused", true, 2,
       "vexd >>>> Rebook of sid = 9 not done: bookAndRunSimulation: booking is paused\n"},
      {"MaxSimulations 0", false, 0,
       "vexd >>>> not rebooking sid = 9: MaxSimulations is 0, so this machine takes no jobs\n"},
      {"MaxSimulations -1", false, -1, "vexd >>>> not rebooking sid = 9: MaxSimulations is -1"},
  };
  // Each case uses a new port of the three, one per case.
  int port = 0;  // each case's simulator on a port of its own
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.Paused = c.paused;
    settings.cfg.MaxSimulations = c.max;
    // 7 runs, 8 is finished, 9 is booked with a job file, and 10 is not listed. Only 9 would need
    // a Rebook.
    Folder("7", {{"job.json5", "{}"}});
    Folder("8", {{"finrep.csv", "f"}});
    Folder("9", {{"job.json5", "{}"}});
    Folder("10");
    auto sim7 = Simulator(7, port++);
    FakeDispatcher dispatcher;
    settings.cfg.FQDispatcherURL = dispatcher.url();
    std::string queue =
        QueueReply({Item(7, kStateExecuting), Item(8, kStateFinished), Item(9, kStateBooked)});
    dispatcher.Respond([&](const Received& r, httplib::Response& res) {
      res.set_content(CommandOf(r) == "GetMachineQueue" ? queue : R"({"Status":"success"})",
                      "application/json");
    });
    LogCapture log;
    ASSERT_TRUE(RebuildSimulatorList(settings, state).ok());

    EXPECT_TRUE(state.sims.Contains(7)) << "running simulators are re-attached";
    EXPECT_FALSE(HasFolder("8")) << "finished jobs are reported";
    EXPECT_TRUE(HasFolder("9"));
    EXPECT_FALSE(HasFolder("10")) << "unreported folders go";
    std::vector<std::string> commands;
    for (const auto& r : dispatcher.received()) commands.push_back(CommandOf(r));
    // Only the query and 8's report go out: no Rebook for 9, whether booking is paused or
    // MaxSimulations is zero or below.
    EXPECT_EQ(commands, (std::vector<std::string>{"GetMachineQueue", "EndSimulation"}));
    EXPECT_THAT(log.Undated(), HasSubstr(c.logged));

    // Destroying the simulator stops it, so 7's monitor ends the job. The root is then emptied
    // before the next case.
    sim7.reset();
    ASSERT_TRUE(WaitFor([this] { return state.sims.Count() == 0; }));
    std::filesystem::remove_all(settings.SimulationsRoot());
    std::filesystem::create_directories(settings.SimulationsRoot());
  }
}

// ---- findSimulationFile ----

TEST_F(RecoveryTest, FindSimulationFilePrefersPackages) {
  // Files ending in .tar.gz are found anywhere below the folder, but not "c.tar.gz.bak". Only when
  // there is no package are the .json5 files returned; with neither, the result is empty with no
  // error.
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> found;
  } cases[] = {
      {"packages anywhere below, in walk order",
       {"b.tar.gz", "a/x.tar.gz", "job.json5", "data/c.tar.gz.bak"},
       {"a/x.tar.gz", "b.tar.gz"}},
      {"no package: configuration files",
       {"job.json5", "data/more.json5", "sim.log"},
       {"data/more.json5", "job.json5"}},
      {"neither", {"sim.log"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) WriteFile(dir / f, "x");
    FoundFiles got = findSimulationFile(dir.path());
    EXPECT_TRUE(got.err.ok()) << got.err.message();
    std::vector<std::string> want;
    for (const auto& f : c.found) want.push_back(dir / f);
    EXPECT_EQ(got.paths, want);
  }
  // A folder that does not exist gives no paths and an error carrying ENOENT.
  FoundFiles missing = findSimulationFile(root_ / "none");
  EXPECT_TRUE(missing.paths.empty());
  EXPECT_TRUE(missing.err.Is(ENOENT));
}

TEST(BuildSimFromQueueItem, TakesSIDDirectoryAndFile) {
  DaemonSettings settings;
  DaemonState state;
  settings.cfg.VexdSimulationsDir = "/var/lib/vexd";
  QueueItem item;
  item.SID = 42;
  item.File = "job.tar.gz";
  item.MachineID = "m";
  item.State = kStateExecuting;
  // The directory is VexdSimulationsDir + "/simulations/" + SID, and the config file is the item's
  // File. The item's MachineID is not copied, and Cmd and the status URL start empty.
  Simulation sim = buildSimFromQueueItem(settings, item);
  EXPECT_EQ(sim.SID, 42);
  EXPECT_EQ(sim.Directory, "/var/lib/vexd/simulations/42");
  EXPECT_EQ(sim.ConfigFile, "job.tar.gz");
  EXPECT_EQ(sim.Cmd, 0);
  EXPECT_TRUE(sim.MachineID.empty());
  EXPECT_TRUE(sim.FQSimStatusURL.empty());
}

}  // namespace
}  // namespace velk::vexd
