#include "vexd/monitor.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <optional>

#include "common/protocol.h"
#include "common/wire.h"
#include "fake_clock.h"
#include "vexd/ending.h"
#include "vexd/launch.h"
#include "vexd/launcher.h"
#include "vexd/monitor_internal.h"
#include "vexd_test_support.h"

namespace velk::vexd {
namespace {

using testing::Exists;
using testing::FakeDispatcher;
using testing::FakeLauncher;
using testing::LogCapture;
using testing::OnPort;
using testing::PortBlock;
using testing::ReadFile;
using testing::Received;
using testing::TempDir;
using testing::TestPeer;
using testing::WaitFor;
using testing::WriteFile;

const char kStatusBody[] =
    R"({"SID":42,"ProgramStarted":"2024-10-21 16:21:40","RunDuration":"1m","ConfigFile":"job.json5",)"
    R"("SimulationDateRange":"2020-2021","LoopCount":3,"GenerationsRequested":10,"CompletedLoops":1,)"
    R"("CompletedGenerations":4,"ElapsedTimeLastGen":"2s","EstimatedTimeRemaining":"1m",)"
    R"("EstimatedCompletion":"soon"})";

// Short waits for every test here; the production values are minutes.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.monitor.firstWait = std::chrono::milliseconds(10);
    settings.monitor.findRetryWait = std::chrono::milliseconds(10);
    settings.monitor.pollInterval = std::chrono::milliseconds(20);
    settings.monitor.requestLimit = std::chrono::milliseconds(500);
    settings.monitor.retryFirst = std::chrono::milliseconds(20);
    settings.monitor.retryMax = std::chrono::milliseconds(40);
    settings.cfg.VexdSimulationsDir = root_.path();
    settings.cfg.FQDispatcherURL = dispatcher_.url();
  }
  // A simulation of `sid` whose directory exists; its ports are `ports`.
  Simulation Sim(int64_t sid, const PortBlock& ports) {
    settings.monitor.firstPort = ports.base();
    settings.monitor.lastPort = ports.last();
    Simulation sim;
    sim.SID = sid;
    sim.Directory = settings.SimulationDir(sid);
    std::filesystem::create_directories(sim.Directory);
    return sim;
  }
  std::vector<int64_t> Listed() {
    std::vector<int64_t> out;
    for (const auto& s : state.sims.Entries()) out.push_back(s.SID);
    return out;
  }
  // The JSON of the last report: the "data" part of an upload or the body.
  static std::string ReportJson(const Received& r) {
    return r.parts.empty() ? r.body : r.parts[0].data;
  }

  TempDir root_;
  FakeDispatcher dispatcher_;
  LogCapture log_;

  // Declared last, so destroyed first: the monitor tasks started with them
  // end while the folders, peers and log capture they use still exist.
 protected:
  DaemonSettings settings;
  DaemonState state;
};

// ---- CheckFatalError ----

TEST(CheckFatalError, FindsLineAfterFirstMarker) {
  const std::string marker = "**** FATAL ERROR ****";
  struct Case {
    std::string name;
    std::string log;
    bool found;
    std::string message;
  } cases[] = {
      {"no marker", "started\nloop 1\nloop 2\n", false, ""},
      {"empty file", "", false, ""},
      {"marker then text", "loop 1\n" + marker + "\nout of memory\nmore\n", true, "out of memory"},
      {"marker inside a line", "12:00 " + marker + " at loop 3\ncannot open db\n", true,
       "cannot open db"},
      {"CRLF lines", "a\r\n" + marker + "\r\ndisk full\r\n", true, "disk full"},
      {"message without line feed", marker + "\nlast words", true, "last words"},
      {"marker on last line", "a\n" + marker + "\n", false, ""},
      {"marker on last line, no line feed", "a\n" + marker, false, ""},
      {"first marker wins", marker + "\nfirst\n" + marker + "\nsecond\n", true, "first"},
      {"next line is a marker too", marker + "\n" + marker + "\nx\n", true, marker},
      {"empty message line", marker + "\n\nlater\n", true, ""},
      {"marker split over lines is none", "**** FATAL\nERROR ****\nx\n", false, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir / "sim.log", c.log);
    auto got = CheckFatalError(dir / "sim.log");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->has_value(), c.found) << c.name;
    EXPECT_EQ(got->value_or(""), c.message) << c.name;
  }
}

TEST(CheckFatalError, LongLinesUpTo64KiBAreRead) {
  TempDir dir;
  const std::string marker = "**** FATAL ERROR ****";
  std::string long_line(64 * 1024, 'x');
  WriteFile(dir / "sim.log", long_line + "\n" + marker + "\n" + long_line + "\r\n");
  auto got = CheckFatalError(dir / "sim.log");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, long_line);
}

TEST(CheckFatalError, Errors) {
  TempDir dir;
  const std::string marker = "**** FATAL ERROR ****";
  std::string too_long(64 * 1024 + 1, 'y');
  struct Case {
    std::string name;
    std::string log;  // empty = no file
    std::string prefix;
  } cases[] = {
      {"missing", "", "failed to open log file: open "},
      {"too long before marker", too_long + "\n" + marker + "\nmsg\n", "error reading log file: "},
      {"too long message", marker + "\n" + too_long + "\n", "error reading log file: "},
      {"too long last line", "a\n" + too_long, "error reading log file: "},
  };
  for (const auto& c : cases) {
    std::string path = dir / (c.name + ".log");
    if (!c.log.empty()) WriteFile(path, c.log);
    auto got = CheckFatalError(path);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.prefix, 0), 0u)
        << c.name << ": " << got.error().message();
  }
}

// ---- FetchSID ----

TEST_F(MonitorTest, FetchSIDReadsOnlyANumericSID) {
  TestPeer peer;
  auto serve = [&](const std::string& path, int status, const std::string& body) {
    peer.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
  serve("/int", 200, kStatusBody);
  serve("/fraction", 200, R"({"SID":42.9})");
  serve("/negative", 200, R"({"SID":-7})");
  serve("/string", 200, R"({"SID":"42"})");
  serve("/lower", 200, R"({"sid":42})");
  serve("/none", 200, R"({"Other":1})");
  serve("/null", 200, "null");
  serve("/array", 200, "[1,2]");
  serve("/text", 200, "not json");
  serve("/empty", 200, "");
  serve("/500", 500, kStatusBody);
  peer.Start();
  struct Case {
    std::string path;
    int64_t sid;
    bool present;
    std::string err;  // error text prefix; empty = no error
  } cases[] = {
      {"/int", 42, true, ""},
      {"/fraction", 42, true, ""},
      {"/negative", -7, true, ""},
      {"/string", 0, false, ""},
      {"/lower", 0, false, ""},
      {"/none", 0, false, ""},
      {"/null", 0, false, ""},
      {"/array", 0, false, "failed to unmarshal JSON: "},
      {"/text", 0, false, "failed to unmarshal JSON: "},
      {"/empty", 0, false, "failed to unmarshal JSON: unexpected end of JSON input"},
      {"/500", 0, false, "received non-200 response code: 500"},
  };
  for (const auto& c : cases) {
    auto got = FetchSID(settings, peer.URL(c.path));
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u)
          << c.path << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
    EXPECT_EQ(got->sid, c.sid) << c.path;
    EXPECT_EQ(got->present, c.present) << c.path;
  }
}

TEST_F(MonitorTest, FetchSIDTellsRefusedFromSilent) {
  PortBlock ports(2);
  ports.Silent(1);  // accepts connections, never answers
  auto refused = FetchSID(settings, "http://127.0.0.1:" + std::to_string(ports.base()) + "/status");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ECONNREFUSED));
  EXPECT_EQ(refused.error().message().rfind("failed to send request: ", 0), 0u);
  EXPECT_NE(refused.error().message().find("connect: connection refused"), std::string::npos);

  settings.monitor.requestLimit = std::chrono::milliseconds(200);
  auto silent = FetchSID(settings, "http://127.0.0.1:" + std::to_string(ports.last()) + "/status");
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().Is(ETIMEDOUT)) << silent.error().message();
}

// ---- isSimulatorRunning ----

TEST_F(MonitorTest, StatusPollOutcomes) {
  TestPeer peer;
  auto serve = [&](const std::string& path, int status, const std::string& body) {
    peer.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  };
  serve("/ok", 200, kStatusBody);
  serve("/partial", 200, R"({"LoopCount":3})");
  serve("/500", 500, kStatusBody);
  serve("/text", 200, "<html>");
  serve("/wrongtype", 200, R"({"LoopCount":"three"})");
  serve("/fraction", 200, R"({"CompletedLoops":1.5})");
  serve("/empty", 200, "");
  peer.Start();
  struct Case {
    std::string path;
    bool running;
    std::string log;
  } cases[] = {
      {"/ok", true, ""},
      {"/partial", true, ""},
      {"/500", true,
       "isSimulatorRunning: SID=42 server returned error status: 500 Internal Server Error\n"},
      {"/text", false, "isSimulatorRunning: SID=42 error unmarshaling response body: "},
      {"/wrongtype", false, "isSimulatorRunning: SID=42 error unmarshaling response body: "},
      {"/fraction", false, "isSimulatorRunning: SID=42 error unmarshaling response body: "},
      {"/empty", false,
       "isSimulatorRunning: SID=42 error unmarshaling response body: unexpected end of JSON "
       "input\n"},
  };
  for (const auto& c : cases) {
    Simulation sim;
    sim.SID = 42;
    sim.FQSimStatusURL = peer.URL(c.path);
    std::string before = log_.Undated();
    EXPECT_EQ(isSimulatorRunning(settings, sim), c.running) << c.path;
    std::string log = log_.Undated().substr(before.size());
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.path;
    } else {
      EXPECT_EQ(log.rfind(c.log, 0), 0u) << c.path << ": " << log;
    }
  }
  PortBlock ports(1);
  Simulation gone;
  gone.SID = 42;
  gone.FQSimStatusURL = "http://127.0.0.1:" + std::to_string(ports.base()) + "/status";
  EXPECT_EQ(pollSimulatorStatus(settings, gone), PollOutcome::kStopped);
  EXPECT_TRUE(log_.Has("isSimulatorRunning: SID=42 failed to get simulator status: "));
  ports.Silent(0);
  settings.monitor.requestLimit = std::chrono::milliseconds(200);
  EXPECT_EQ(pollSimulatorStatus(settings, gone), PollOutcome::kTimedOut);
}

// ---- FindRunningSimulator / logNotListening ----

TEST_F(MonitorTest, ScanFindsOwnSIDAndNamesRefusedPorts) {
  PortBlock ports(5);
  Simulation sim = Sim(42, ports);
  ports.Release(1);
  TestPeer other(OnPort{ports.base() + 1});  // another simulation's simulator
  other.server().Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"SID":41})", "application/json");
  });
  other.Start();
  ports.Release(2);
  TestPeer text_sid(OnPort{ports.base() + 2});  // SID as text is passed over
  text_sid.server().Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"SID":"42"})", "application/json");
  });
  text_sid.Start();
  ports.Release(3);
  TestPeer ours(OnPort{ports.base() + 3});
  ours.server().Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kStatusBody, "application/json");
  });
  ours.Start();

  ASSERT_TRUE(FindRunningSimulator(settings, state, sim));
  int port = ports.base() + 3;
  EXPECT_EQ(sim.SimPort, port);
  EXPECT_EQ(sim.BaseURL, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(sim.FQSimStatusURL, "http://127.0.0.1:" + std::to_string(port) + "/status");
  EXPECT_EQ(Listed(), std::vector<int64_t>{42});
  {
    auto sims = state.sims.Entries();
    EXPECT_EQ(sims[0].launcher, 0);
  }
  std::string log = log_.Undated();
  EXPECT_EQ(
      log,
      "nothing listening on ports: " + std::to_string(ports.base()) + " \n" +
          "vexd:  >>>>    **** CONNECTED ****   Connected with simulatorfor SID = 42 on port " +
          std::to_string(port) + "\n");
}

TEST_F(MonitorTest, ScanWithoutOwnSIDLogsEveryRefusal) {
  PortBlock ports(3);
  Simulation sim = Sim(42, ports);
  ports.Release(1);
  TestPeer broken(OnPort{ports.base() + 1});
  broken.server().Get("/status",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  broken.Start();
  EXPECT_FALSE(FindRunningSimulator(settings, state, sim));
  EXPECT_TRUE(sim.FQSimStatusURL.empty());
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(log_.Undated(), "Error searching for sid on port " + std::to_string(ports.base() + 1) +
                                ": received non-200 response code: 404\n" +
                                "nothing listening on ports: " + std::to_string(ports.base()) +
                                " " + std::to_string(ports.last()) + " \n");
}

TEST_F(MonitorTest, LogNotListening) {
  logNotListening({});
  EXPECT_EQ(log_.Undated(), "");
  logNotListening({8090, 8091});
  EXPECT_EQ(log_.Undated(), "nothing listening on ports: 8090 8091 \n");
}

// ---- monitorSimulator: a simulator that never answers ----

TEST_F(MonitorTest, NeverAnsweredEndsByFiles) {
  const std::string marker = "**** FATAL ERROR ****";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string command;    // the report sent
    std::string message;    // its Message
    bool uploads_existing;  // the results.tar.gz sent is the one that was there
  } cases[] = {
      {"results", {{"finrep.csv", "f"}, {"sim.log", "ok\n"}}, "EndSimulation", "", false},
      {"results and archive",
       {{"finrep.csv", "f"}, {"results.tar.gz", "existing"}},
       "EndSimulation",
       "",
       true},
      {"fatal marker",
       {{"job.json5", "{}"}, {"sim.log", "a\n" + marker + "\ndb missing\n"}},
       "SimulationErrorWithFile",
       "db missing",
       false},
      {"marker on last line",
       {{"sim.log", "a\n" + marker + "\n"}},
       "SimulationErrorWithFile",
       "",
       false},
      {"no log, some files", {{"job.json5", "{}"}}, "SimulationErrorWithFile", "", false},
      {"nothing to archive",
       {{"notes.txt", "x"}},
       "SimulationError",
       "There were no files in simulation directory\n",
       false},
      {"only an old archive",
       {{"results.tar.gz", "old"}, {"sim.log", "x\n"}},
       "SimulationError",
       "There were no files in simulation directory\n",
       false},
  };
  PortBlock ports(2);
  for (const auto& c : cases) {
    Simulation sim = Sim(42, ports);
    for (const auto& [name, content] : c.files) WriteFile(sim.Directory + "/" + name, content);
    state.sims.Add(42, 0);
    size_t before = dispatcher_.count();
    dispatcher_.Respond([](const Received&, httplib::Response& res) {
      res.set_content(R"({"Status":"ok"})", "application/json");
    });
    monitorSimulator(settings, state, sim);
    auto got = dispatcher_.received();
    ASSERT_EQ(got.size(), before + 1) << c.name;
    const Received& r = got.back();
    std::string json = ReportJson(r);
    EXPECT_NE(json.find("\"Command\":\"" + c.command + "\""), std::string::npos) << c.name << json;
    EXPECT_EQ(Decode<EndSimulationRequest>(json)->Message, c.message) << c.name;
    if (c.uploads_existing) {
      EXPECT_EQ(r.parts.at(1).data, "existing") << c.name;
    }
    if (c.command != "SimulationError" && !c.uploads_existing) {
      EXPECT_EQ(r.parts.at(1).data.substr(0, 2), "\x1f\x8b") << c.name;  // a fresh gzip stream
    }
    EXPECT_FALSE(Exists(sim.Directory)) << c.name;
    EXPECT_TRUE(Listed().empty()) << c.name;
  }
}

TEST_F(MonitorTest, NeverAnsweredWithUnreadableDirectory) {
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  std::filesystem::remove_all(sim.Directory);
  WriteFile(sim.Directory, "a file where the folder should be");
  state.sims.Add(42, 0);
  monitorSimulator(settings, state, sim);
  auto got = dispatcher_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Decode<EndSimulationRequest>(got[0].body)->Message,
            "no files found in the simulation directory");
  EXPECT_TRUE(Listed().empty());
}

TEST_F(MonitorTest, NeverAnsweredReportFailureEndsAsError) {
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  state.sims.Add(42, 0);
  // The upload is refused; the error report that follows is accepted.
  dispatcher_.Respond([](const Received& r, httplib::Response& res) {
    res.status = r.parts.empty() ? 200 : 503;
    res.set_content(R"({"Status":"ok"})", "application/json");
  });
  monitorSimulator(settings, state, sim);
  auto got = dispatcher_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Decode<EndSimulationRequest>(got[1].body)->Message, "sendEndSimulationRequest failed");
  EXPECT_TRUE(
      log_.Has("monitorSimulator: failed sendEndSimulationRequest for SID 42, err = "
               "tellDispatcherEndSimulation: unexpected status code: 503\n"));
  EXPECT_TRUE(log_.Has("monitorSimulator: removing simulation with SID 42\n"));
  // The results never reached the dispatcher: they stay on disk, out of
  // the simulations folder, whose folders the next start may delete.
  EXPECT_EQ(ReadFile(UndeliveredDir(settings, 42) + "/finrep.csv"), "f");
  EXPECT_FALSE(Exists(sim.Directory));
  EXPECT_TRUE(Listed().empty());
}

// An EndSimulation the dispatcher accepted is never followed by an error
// report, even when removing the folder fails afterwards.
TEST_F(MonitorTest, NeverAnsweredAcceptedReportIsNotFollowedByAnError) {
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  WriteFile(sim.Directory + "/pinned", "x");
  if (system(("chattr +i " + sim.Directory + "/pinned 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no immutable files on this file system";
  }
  state.sims.Add(42, 0);
  dispatcher_.Respond([](const Received&, httplib::Response& res) {
    res.status = 200;
    res.set_content(R"({"Status":"ok"})", "application/json");
  });
  monitorSimulator(settings, state, sim);
  (void)system(("chattr -i " + sim.Directory + "/pinned").c_str());
  auto got = dispatcher_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Decode<EndSimulationRequest>(ReportJson(got[0]))->Command, "EndSimulation");
  EXPECT_TRUE(log_.Has("monitorSimulator: SID 42 was accepted by the dispatcher; no error report"));
  EXPECT_TRUE(Listed().empty());
}

// ---- monitorSimulator: found, polled, stopped ----

// A simulator stand-in on one port of a block: answers status polls by a
// script of replies, one letter per request ('O' a status record, 'T' no
// reply in time, 'X' a reply that is not a status record), then keeps
// answering 'O'.
class ScriptedSimulator {
 public:
  ScriptedSimulator(PortBlock& ports, int index, std::string script, std::chrono::milliseconds hang)
      : script_(std::move(script)), server_(OnPort{(ports.Release(index), ports.base() + index)}) {
    server_.server().Get("/status", [this, hang](const httplib::Request&, httplib::Response& res) {
      size_t n = requests_++;
      char step = n < script_.size() ? script_[n] : 'O';
      if (step == 'T') std::this_thread::sleep_for(hang);
      if (step == 'X') {
        res.status = 503;
        res.set_content("shutting down", "text/plain");
        return;
      }
      res.set_content(kStatusBody, "application/json");
    });
    server_.Start();
  }
  size_t requests() const { return requests_; }
  // Stops listening: later connections are refused.
  void Stop() { server_.Stop(); }

 private:
  std::string script_;
  std::atomic<size_t> requests_{0};
  TestPeer server_;
};

TEST_F(MonitorTest, StoppedSimulatorIsArchivedAndReported) {
  PortBlock ports(3);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/job.json5", "{}");
  WriteFile(sim.Directory + "/finrep.csv", "f");
  state.sims.Add(42, 0);
  dispatcher_.Respond([](const Received&, httplib::Response& res) { res.status = 200; });
  ScriptedSimulator simulator(ports, 1, "", std::chrono::milliseconds(0));
  std::thread monitor([&] { monitorSimulator(settings, state, sim); });
  // Found at the scan, then polled; a refused poll ends it at once.
  ASSERT_TRUE(WaitFor([&] { return simulator.requests() >= 3; }));
  simulator.Stop();
  monitor.join();
  auto got = dispatcher_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      ReportJson(got[0]),
      R"({"Command":"EndSimulation","Username":"vexd","SID":42,"Filename":"results.tar.gz","Message":""})");
  EXPECT_FALSE(Exists(sim.Directory));
  EXPECT_TRUE(Listed().empty());
  std::string url = "http://127.0.0.1:" + std::to_string(ports.base() + 1);
  for (const std::string& line : std::vector<std::string>{
           "monitorSimulator: monitoring simulator for SID 42 @ \n",
           "monitorSimulator: found running simulator for SID 42 @ " + url + "\n",
           "isSimulatorRunning: SID=42 failed to get simulator status: ",
           "SID: 42, simulator @ " + url + " is no longer running\n",
           "Simulator @ " + url + " is no longer running.\n",
           "monitorSimulator: SID: 42, Archived simulation results to " + sim.Directory + "\n",
       }) {
    EXPECT_TRUE(log_.Has(line)) << line << "\n" << log_.Undated();
  }
}

TEST_F(MonitorTest, UndecodableReplyStopsPollingAtOnce) {
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  state.sims.Add(42, 0);
  ScriptedSimulator simulator(ports, 0, "OOX", std::chrono::milliseconds(0));
  monitorSimulator(settings, state, sim);
  EXPECT_EQ(simulator.requests(), 3u);
  EXPECT_TRUE(
      log_.Has("isSimulatorRunning: SID=42 server returned error status: 503 Service "
               "Unavailable\n"));
  EXPECT_EQ(dispatcher_.count(), 1u);
}

TEST_F(MonitorTest, OnlyThreeTimeoutsInARowStopPolling) {
  settings.monitor.requestLimit = std::chrono::milliseconds(150);
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  state.sims.Add(42, 0);
  // Scan, good poll, two time-outs, good poll, three time-outs.
  ScriptedSimulator simulator(ports, 0, "OOTTOTTT", std::chrono::milliseconds(400));
  monitorSimulator(settings, state, sim);
  EXPECT_EQ(simulator.requests(), 8u);
  ASSERT_EQ(dispatcher_.count(), 1u);
  EXPECT_FALSE(Exists(sim.Directory));
}

TEST_F(MonitorTest, RecoveredSimulatorIsPolledWithoutScan) {
  PortBlock ports(2);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  ScriptedSimulator simulator(ports, 1, "OX", std::chrono::milliseconds(0));
  sim.SimPort = ports.last();
  sim.BaseURL = "http://127.0.0.1:" + std::to_string(ports.last());
  sim.FQSimStatusURL = sim.BaseURL + "/status";
  state.sims.Add(42, 0);
  monitorSimulator(settings, state, sim);
  EXPECT_EQ(simulator.requests(), 2u);
  EXPECT_TRUE(
      log_.Has("monitorSimulator: monitoring simulator for SID 42 @ " + sim.BaseURL + "\n"));
  EXPECT_TRUE(log_.Has("monitorSimulator: simulator @ " + sim.BaseURL + "\n"));
  EXPECT_FALSE(log_.Has("nothing listening"));
  EXPECT_EQ(dispatcher_.count(), 1u);
}

TEST_F(MonitorTest, RefusedReportIsRetriedUntilAccepted) {
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  state.sims.Add(42, 0);
  std::atomic<int> calls{0};
  std::atomic<bool> kept_meanwhile{true};
  dispatcher_.Respond([&](const Received&, httplib::Response& res) {
    // While the dispatcher refuses, the results and the slot stay.
    if (!Exists(sim.Directory + "/results.tar.gz") || Listed().empty()) kept_meanwhile = false;
    res.status = ++calls < 3 ? 503 : 200;
  });
  ScriptedSimulator simulator(ports, 0, "OX", std::chrono::milliseconds(0));
  monitorSimulator(settings, state, sim);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(kept_meanwhile.load());
  EXPECT_FALSE(Exists(sim.Directory));
  EXPECT_TRUE(Listed().empty());
  std::string log = log_.Undated();
  // Archived once; only the report is repeated.
  EXPECT_EQ(log.find("Archived simulation results"), log.rfind("Archived simulation results"));
  EXPECT_TRUE(
      log_.Has("monitorSimulator: SID: 42, failed to send EndSimulation request: "
               "tellDispatcherEndSimulation: unexpected status code: 503\n"));
  EXPECT_TRUE(log_.Has("monitorSimulator: SID: 42, will try again to report in 20ms\n"));
  EXPECT_TRUE(log_.Has("monitorSimulator: SID: 42, will try again to report in 40ms\n"));
}

// The production waits (seconds to minutes) pass at once on a test clock:
// the first look, each poll interval and the doubling pauses between report
// attempts all go through the monitor's clock.
TEST_F(MonitorTest, WaitsRunOnTheMonitorClock) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const MonitorTiming production;
  settings.monitor.firstWait = production.firstWait;
  settings.monitor.findRetryWait = production.findRetryWait;
  settings.monitor.pollInterval = production.pollInterval;
  settings.monitor.retryFirst = production.retryFirst;
  settings.monitor.retryMax = production.retryMax;
  testing::FakeClock clock;
  settings.monitor.clock = &clock;
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  state.sims.Add(42, 0);
  std::atomic<int> calls{0};
  dispatcher_.Respond(
      [&](const Received&, httplib::Response& res) { res.status = ++calls < 4 ? 503 : 200; });
  // Found at the scan, one good poll, then a reply that is no status.
  ScriptedSimulator simulator(ports, 0, "OOX", std::chrono::milliseconds(0));
  auto started = std::chrono::steady_clock::now();
  monitorSimulator(settings, state, sim);
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(60));
  EXPECT_EQ(calls.load(), 4);
  std::vector<std::chrono::nanoseconds> want = {seconds(3), seconds(15), seconds(15),
                                                minutes(1), minutes(2),  minutes(4)};
  EXPECT_EQ(clock.waits, want);
  EXPECT_TRUE(log_.Has("monitorSimulator: SID: 42, will try again to report in 4m\n"));
  EXPECT_FALSE(Exists(sim.Directory));
}

// A stop before the first look ends the task without a scan or a report.
TEST_F(MonitorTest, StopEndsTheTaskAtItsNextWait) {
  testing::FakeClock clock;
  settings.monitor.clock = &clock;
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  state.sims.Add(42, 0);
  ScriptedSimulator simulator(ports, 0, "", std::chrono::milliseconds(0));
  std::stop_source stop;
  stop.request_stop();
  monitorSimulator(settings, state, sim, stop.get_token());
  EXPECT_TRUE(clock.waits.empty());
  EXPECT_EQ(simulator.requests(), 0u);
  EXPECT_EQ(dispatcher_.count(), 0u);
  EXPECT_EQ(Listed(), std::vector<int64_t>{42});
}

TEST_F(MonitorTest, StoppedWithNothingToArchiveEndsAsError) {
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/notes.txt", "x");
  state.sims.Add(42, 0);
  dispatcher_.Respond([](const Received&, httplib::Response& res) {
    res.set_content(R"({"Status":"ok"})", "application/json");
  });
  ScriptedSimulator simulator(ports, 0, "OX", std::chrono::milliseconds(0));
  monitorSimulator(settings, state, sim);
  EXPECT_TRUE(
      log_.Has("monitorSimulator: SID: 42, failed to send EndSimulation request: "
               "tellDispatcherEndSimulation: failed to open file: open "));
  auto got = dispatcher_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Decode<EndSimulationRequest>(got[0].body)->Command, "SimulationError");
  EXPECT_TRUE(Listed().empty());
}

// A folder where results.tar.gz must go (a package may bring one) does not
// stop the results: it is moved aside, in both ways a simulation ends, and
// the archive reaches the dispatcher with EndSimulation.
TEST_F(MonitorTest, ArchiveNameTakenByAFolderStillDeliversTheResults) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "polled" : "never answered");
    PortBlock ports(1);
    Simulation sim = Sim(42, ports);
    WriteFile(sim.Directory + "/finrep.csv", "f");
    std::filesystem::create_directories(sim.Directory + "/results.tar.gz");
    state.sims.Add(42, 0);
    size_t before = dispatcher_.count();
    dispatcher_.Respond([](const Received&, httplib::Response& res) {
      res.set_content(R"({"Status":"ok"})", "application/json");
    });
    std::optional<ScriptedSimulator> simulator;
    if (answered) simulator.emplace(ports, 0, "OX", std::chrono::milliseconds(0));
    monitorSimulator(settings, state, sim);
    auto got = dispatcher_.received();
    ASSERT_EQ(got.size(), before + 1);
    auto report = Decode<EndSimulationRequest>(ReportJson(got[before]));
    EXPECT_EQ(report->Command, "EndSimulation");
    ASSERT_EQ(got[before].parts.size(), 2u);
    EXPECT_EQ(got[before].parts[1].data.substr(0, 2), "\x1f\x8b") << "a gzip stream";
    EXPECT_TRUE(log_.Has(sim.Directory + "/results.tar.gz is not a regular file; moved aside to "));
    EXPECT_FALSE(Exists(sim.Directory));
    EXPECT_TRUE(Listed().empty());
  }
}

// A local failure to build the archive that will not pass ends the job at
// once as an error. Its folder is moved out of the simulations folder
// before the error report goes out: once the dispatcher records the error
// it no longer lists the job, and the next start deletes every folder of
// the simulations folder it does not list.
TEST_F(MonitorTest, LocalArchiveFailureMovesTheResultsOutBeforeTheErrorReport) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "polled" : "never answered");
    // A simulations folder so deep that the job's files still have room
    // for their names but the archive's temporary name passes PATH_MAX
    // (ENAMETOOLONG): a failure that building again cannot mend.
    std::string base = root_.path() + (answered ? "/p" : "/n");
    const size_t want = PATH_MAX - 1 - 24;  // length of the job's folder
    while (base.size() + 200 < want - 15) base += "/" + std::string(199, 'd');
    base += "/" + std::string(want - 15 - base.size() - 1, 'e');
    settings.cfg.VexdSimulationsDir = base;
    PortBlock ports(1);
    Simulation sim = Sim(42, ports);
    ASSERT_EQ(sim.Directory.size(), want);
    WriteFile(sim.Directory + "/finrep.csv", "f");
    state.sims.Add(42, 0);
    size_t before = dispatcher_.count();
    std::atomic<bool> moved_first{false};
    dispatcher_.Respond([&](const Received& r, httplib::Response& res) {
      if (r.parts.empty()) {
        moved_first =
            !Exists(sim.Directory) && Exists(UndeliveredDir(settings, 42) + "/finrep.csv");
      }
      res.set_content(R"({"Status":"ok"})", "application/json");
    });
    std::optional<ScriptedSimulator> simulator;
    if (answered) simulator.emplace(ports, 0, "OX", std::chrono::milliseconds(0));
    monitorSimulator(settings, state, sim);
    auto got = dispatcher_.received();
    ASSERT_EQ(got.size(), before + 1);
    auto report = Decode<EndSimulationRequest>(ReportJson(got[before]));
    EXPECT_EQ(report->Command, "SimulationError");
    EXPECT_EQ(report->Message, "archiveSimulationResults failed");
    EXPECT_TRUE(moved_first.load()) << "the folder was still among the simulations";
    EXPECT_EQ(ReadFile(UndeliveredDir(settings, 42) + "/finrep.csv"), "f");
    EXPECT_TRUE(log_.Has("SID=42: results not delivered; kept in " + UndeliveredDir(settings, 42)));
    EXPECT_TRUE(Listed().empty());
  }
}

// An end report the dispatcher can never accept frees the slot: 404 and
// 410 at once, another 4xx after a day of refusals; the results are moved
// out of the simulations folder and no error report follows. A 5xx is
// tried again for as long as it takes.
TEST_F(MonitorTest, EndReportRefusedForGoodFreesTheSlot) {
  using std::chrono::hours;
  struct Case {
    int status;
    bool gives_up;
    hours least, most;  // the time the refusals took, for a give-up
  } cases[] = {
      {404, true, hours(0), hours(0)},
      {410, true, hours(0), hours(0)},
      {400, true, hours(24), hours(25)},
      {503, false, hours(0), hours(0)},
  };
  const MonitorTiming production;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::FakeClock clock;
    settings.monitor.clock = &clock;
    settings.monitor.retryFirst = production.retryFirst;
    settings.monitor.retryMax = production.retryMax;
    PortBlock ports(1);
    Simulation sim = Sim(42, ports);
    WriteFile(sim.Directory + "/finrep.csv", "f");
    state.sims.Add(42, 0);
    std::atomic<int> reports{0};
    std::atomic<int> other{0};
    dispatcher_.Respond([&](const Received& r, httplib::Response& res) {
      if (r.parts.empty()) {
        ++other;  // an error report
        return;
      }
      // A 5xx run of more than a day ends with an acceptance; so does a
      // daemon that never gives up, after far more than a day.
      res.status = ++reports <= (c.gives_up ? 100 : 60) ? c.status : 200;
    });
    ScriptedSimulator simulator(ports, 0, "OX", std::chrono::milliseconds(0));
    monitorSimulator(settings, state, sim);
    // The pauses between the reports are the task's last waits.
    std::chrono::nanoseconds refusing{0};
    for (size_t i = clock.waits.size() - (reports - 1); i < clock.waits.size(); ++i) {
      refusing += clock.waits[i];
    }
    EXPECT_EQ(other.load(), 0) << "no error report";
    EXPECT_TRUE(Listed().empty()) << "the slot is free";
    EXPECT_FALSE(Exists(sim.Directory));
    if (c.gives_up) {
      EXPECT_EQ(ReadFile(UndeliveredDir(settings, 42) + "/finrep.csv"), "f");
      EXPECT_TRUE(log_.Has(fmt::format(
          "SID=42: giving up delivering the results (EndSimulation refused with status {}); slot "
          "freed, results in {}\n",
          c.status, UndeliveredDir(settings, 42))));
      EXPECT_GE(refusing, c.least);
      EXPECT_LE(refusing, c.most);
    } else {
      EXPECT_EQ(reports.load(), 61);
      EXPECT_GT(refusing, hours(24));
      EXPECT_FALSE(Exists(UndeliveredDir(settings, 42)));
    }
    std::filesystem::remove_all(UndeliveredDir(settings, 42));
  }
}

// Another job's simulator on our port, after ours stopped: its replies are
// not ours, so polling ends as if the port had refused.
TEST_F(MonitorTest, StatusOfAnotherSIDMeansOursStopped) {
  TestPeer peer;
  peer.server().Get("/status", [](const httplib::Request&, httplib::Response& res) {
    std::string other = kStatusBody;
    other.replace(other.find("42"), 2, "43");
    res.set_content(other, "application/json");
  });
  peer.Start();
  Simulation sim;
  sim.SID = 42;
  sim.FQSimStatusURL = peer.URL("/status");
  EXPECT_EQ(pollSimulatorStatus(settings, sim), PollOutcome::kStopped);
  EXPECT_TRUE(log_.Has("isSimulatorRunning: SID=42 the status port answers for SID 43\n"));
  sim.SID = 43;
  EXPECT_EQ(pollSimulatorStatus(settings, sim), PollOutcome::kRunning);
}

// Out of descriptors, this process cannot even ask: that says nothing about
// the simulator, so it is not taken as stopped.
TEST_F(MonitorTest, LocalFailureOfAPollIsNotAStop) {
  TestPeer peer;
  peer.server().Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kStatusBody, "application/json");
  });
  peer.Start();
  Simulation sim;
  sim.SID = 42;
  sim.FQSimStatusURL = peer.URL("/status");
  ASSERT_EQ(pollSimulatorStatus(settings, sim), PollOutcome::kRunning);
  // The failure path once with descriptors to spare: the sanitizers' runtime
  // checks of its log line need descriptors of their own the first time.
  PortBlock refused(1);
  Simulation gone = sim;
  gone.FQSimStatusURL = "http://127.0.0.1:" + std::to_string(refused.base()) + "/status";
  ASSERT_EQ(pollSimulatorStatus(settings, gone), PollOutcome::kStopped);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> held;
  struct rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = dup(0);
    if (fd < 0) break;
    held.push_back(fd);
  }
  PollOutcome outcome = pollSimulatorStatus(settings, sim);
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(outcome, PollOutcome::kLocalError) << log_.Undated();
}

// ---- a simulator whose launcher runs ----

// Polls that fail in every way a busy simulator fails (a 503 page, no
// reply in time, a refused connection) are asked again while the launcher
// runs; the job ends only once the launcher has gone.
TEST_F(MonitorTest, LiveLauncherKeepsFailedPollsFromEndingTheJob) {
  settings.monitor.requestLimit = std::chrono::milliseconds(150);
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  state.sims.Add(42, 0);
  dispatcher_.Respond([](const Received&, httplib::Response& res) { res.status = 200; });
  FakeLauncher launcher("/opt/velk-test/bin/orvshell", 42, sim.Directory);
  ASSERT_TRUE(WriteLauncherRecord(sim.Directory, launcher.pid()).ok());
  // Scan, good poll, 503, time-outs, 503, then good answers.
  ScriptedSimulator simulator(ports, 0, "OOXTTTTXX", std::chrono::milliseconds(400));
  std::thread monitor([&] { monitorSimulator(settings, state, sim); });
  ASSERT_TRUE(WaitFor([&] { return simulator.requests() >= 12; }));
  EXPECT_EQ(dispatcher_.count(), 0u) << log_.Undated();
  EXPECT_EQ(Listed(), std::vector<int64_t>{42});
  // Refused from now on: still not ended while the launcher runs.
  simulator.Stop();
  ASSERT_TRUE(WaitFor([&] {
    return log_.Undated().find("isSimulatorRunning: SID=42 failed to get simulator status") !=
           std::string::npos;
  }));
  EXPECT_EQ(dispatcher_.count(), 0u);
  EXPECT_TRUE(
      log_.Has("monitorSimulator: SID 42, the simulator did not answer but its launcher "
               "(pid " +
               std::to_string(launcher.pid()) + ") runs; asking again\n"));
  launcher.Kill();
  monitor.join();
  ASSERT_EQ(dispatcher_.count(), 1u);
  EXPECT_NE(ReportJson(dispatcher_.received()[0]).find("\"EndSimulation\""), std::string::npos);
  EXPECT_TRUE(Listed().empty());
}

// A launcher that runs while nothing answers at all still frees its slot
// once the unanswered limit has passed: while polling, and while looking
// for the status port in the first place.
TEST_F(MonitorTest, LiveLauncherSilentPastTheLimitIsEnded) {
  settings.monitor.unansweredLimit = std::chrono::milliseconds(300);
  for (bool found_first : {true, false}) {
    SCOPED_TRACE(found_first ? "polling" : "looking for the port");
    PortBlock ports(1);
    Simulation sim = Sim(42, ports);
    WriteFile(sim.Directory + "/finrep.csv", "f");
    state.sims.Add(42, 0);
    size_t reports = dispatcher_.count();
    dispatcher_.Respond([](const Received&, httplib::Response& res) { res.status = 200; });
    FakeLauncher launcher("/opt/velk-test/bin/orvshell", 42, sim.Directory);
    ASSERT_TRUE(WriteLauncherRecord(sim.Directory, launcher.pid()).ok());
    std::optional<ScriptedSimulator> simulator;
    if (found_first) simulator.emplace(ports, 0, "OO", std::chrono::milliseconds(0));
    std::thread monitor([&] { monitorSimulator(settings, state, sim); });
    if (found_first) {
      ASSERT_TRUE(WaitFor([&] { return simulator->requests() >= 2; }));
      simulator->Stop();
    }
    monitor.join();  // with the launcher still running
    EXPECT_GT(launcher.pid(), 0);
    EXPECT_TRUE(log_.Has("although its launcher (pid " + std::to_string(launcher.pid()) +
                         ") runs; giving up on it\n"));
    EXPECT_EQ(dispatcher_.count(), reports + 1);
    EXPECT_TRUE(Listed().empty());
  }
}

// A port that stays silent for the first scans is still found once it
// answers, as long as the launcher runs.
TEST_F(MonitorTest, LiveLauncherIsLookedForBeyondTheThirdScan) {
  PortBlock ports(1);
  Simulation sim = Sim(42, ports);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  state.sims.Add(42, 0);
  dispatcher_.Respond([](const Received&, httplib::Response& res) { res.status = 200; });
  FakeLauncher launcher("/opt/velk-test/bin/orvshell", 42, sim.Directory);
  ASSERT_TRUE(WriteLauncherRecord(sim.Directory, launcher.pid()).ok());
  std::thread monitor([&] { monitorSimulator(settings, state, sim); });
  ASSERT_TRUE(WaitFor([&] {
    return log_.Undated().find("runs; asking again") != std::string::npos &&
           log_.Undated().find("nothing listening on ports") != std::string::npos;
  }));
  ScriptedSimulator simulator(ports, 0, "OO", std::chrono::milliseconds(0));
  ASSERT_TRUE(WaitFor([&] { return simulator.requests() >= 3; }));
  EXPECT_EQ(dispatcher_.count(), 0u);
  simulator.Stop();
  launcher.Kill();
  monitor.join();
  EXPECT_TRUE(log_.Has("monitorSimulator: found running simulator for SID 42"));
  EXPECT_EQ(dispatcher_.count(), 1u);
}

}  // namespace
}  // namespace velk::vexd
