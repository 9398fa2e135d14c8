/*
 * Tests how the daemon ends a simulation. Covered are packing result files into results.tar.gz,
 * reporting the end to a fake dispatcher either as a multipart upload with the archive or as bare
 * JSON, moving undelivered results aside, and choosing the report when a run ends in error. The
 * fixture gives each SID a folder under a temporary root and points the dispatcher URL at a
 * FakeDispatcher. Tests then inspect the archive with tar, the requests the dispatcher received,
 * the captured log, and whether the SID is still in state.sims.
 */
#include "vexd/ending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "common/hex_dump.h"
#include "vexd/launch.h"
#include "vexd_test_support.h"

namespace velk::vexd {
namespace {

using testing::Exists;
using testing::FakeDispatcher;
using testing::LogCapture;
using testing::ReadFile;
using testing::Received;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd) {
  // Reads the child's output until fread returns 0, then closes the pipe.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class EndingTest : public ::testing::Test {
 protected:
  // Each test's simulation folders go under its own temporary root, and every report goes to the
  // fake dispatcher unless a case overrides the URL.
  void SetUp() override {
    settings.cfg.VexdSimulationsDir = root_.path();
    settings.cfg.FQDispatcherURL = dispatcher_.url();
  }
  // Creates the folder on disk, so each test starts from an existing, empty simulation folder.
  Simulation Sim(int64_t sid) {
    Simulation sim;
    sim.SID = sid;
    sim.Directory = settings.SimulationDir(sid);
    std::filesystem::create_directories(sim.Directory);
    return sim;
  }
  bool Listed(int64_t sid) { return state.sims.Contains(sid); }

  TempDir root_;
  FakeDispatcher dispatcher_;
  LogCapture log_;

  // Declared last, so destroyed first: the monitor tasks started with them
  // end while the folders, peers and log capture they use still exist.
 protected:
  DaemonSettings settings;
  DaemonState state;
};

// ---- archiveSimulationResults ----

TEST_F(EndingTest, ArchiveTakesPatternsInOrderWithBareNames) {
  Simulation sim = Sim(42);
  const std::string d = sim.Directory + "/";
  WriteFile(d + "sim.log", "log text\n");
  WriteFile(d + "simstats.csv", "s\n");
  WriteFile(d + "finrep.csv", "f\n");
  WriteFile(d + "job.tar.gz", "package");
  WriteFile(d + "cfg.json5", "{}");
  WriteFile(d + "A.csv", "upper case sorts first\n");
  WriteFile(d + "notes.txt", "not a result");
  WriteFile(d + "data/inner.csv", "sub-folders are not archived");
  std::filesystem::create_directories(d + "dir.csv");  // a folder is never a member
  WriteFile(d + "results.tar.gz", "an earlier archive");

  // Six members are taken: cfg.json5, A.csv, finrep.csv, simstats.csv, sim.log and job.tar.gz.
  // Left out are notes.txt, the file in the sub-folder, the folder named dir.csv and the earlier
  // results.tar.gz.
  auto count = archiveSimulationResults(settings, state, sim);
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 6);
  // The archive order follows the patterns: the json5 file first, then the csv files in byte order
  // (A before lower-case letters), then the log, then the other tar.gz. Each member is listed by
  // its bare name, without a folder prefix.
  EXPECT_EQ(Shell("tar -tzf " + d + "results.tar.gz"),
            "cfg.json5\nA.csv\nfinrep.csv\nsimstats.csv\nsim.log\njob.tar.gz\n");
  EXPECT_EQ(Shell("tar -xzOf " + d + "results.tar.gz sim.log"), "log text\n");
  // Counts names starting with ".results"; zero shows the archive's temporary file was renamed or
  // removed.
  EXPECT_EQ(Shell("ls -A " + d + " | grep -c '^\\.results'"), "0\n");  // no temporary left
  EXPECT_TRUE(log_.Has("archiveSimulationResults: SID = 42, directory = " + sim.Directory + "\n"));
}

TEST_F(EndingTest, ArchiveWithNothingToTake) {
  Simulation sim = Sim(3);
  WriteFile(sim.Directory + "/notes.txt", "x");
  auto count = archiveSimulationResults(settings, state, sim);
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 0);
  // With nothing to take, no archive file is created at all.
  EXPECT_FALSE(Exists(sim.Directory + "/results.tar.gz"));
  EXPECT_TRUE(log_.Has("archiveSimulationResults: SID=3, no matching files found\n"));
}

// Names a job may leave in its folder cannot block the archive: its
// temporary file gets a fresh name, and nothing of the old temporary name
// is touched or taken into the archive.
TEST_F(EndingTest, ReservedNamesInTheFolderDoNotBlockTheArchive) {
  Simulation sim = Sim(4);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  std::filesystem::create_directories(sim.Directory + "/.results.tmp");
  WriteFile(sim.Directory + "/.results.tmp/x.csv", "the job's own");
  auto count = archiveSimulationResults(settings, state, sim);
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(Shell("tar -tzf " + sim.Directory + "/results.tar.gz"), "finrep.csv\n");
  EXPECT_EQ(ReadFile(sim.Directory + "/.results.tmp/x.csv"), "the job's own");
  // No temporary file stays behind.
  EXPECT_EQ(Shell("ls -A " + sim.Directory), ".results.tmp\nfinrep.csv\nresults.tar.gz\n");
}

TEST_F(EndingTest, ArchiveFailuresLeaveEarlierArchive) {
  Simulation sim = Sim(4);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  WriteFile(sim.Directory + "/results.tar.gz", "earlier");
  // A folder where nothing can be created: the new archive cannot be.
  if (system(("chattr +i " + sim.Directory + " 2>/dev/null").c_str()) == 0) {
    auto count = archiveSimulationResults(settings, state, sim);
    (void)system(("chattr -i " + sim.Directory).c_str());
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message().rfind(
                  "archiveSimulationResults: SID=4, failed to create archive file: ", 0),
              0u)
        << count.error().message();
    EXPECT_EQ(ReadFile(sim.Directory + "/results.tar.gz"), "earlier");
  }

  // The folder is never created, so reading it fails with ENOENT before anything else is tried.
  Simulation gone;
  gone.SID = 5;
  gone.Directory = root_ / "simulations/5";
  auto count = archiveSimulationResults(settings, state, gone);
  ASSERT_FALSE(count.ok());
  EXPECT_TRUE(count.error().Is(ENOENT));
  EXPECT_EQ(count.error().message().rfind("archiveSimulationResults: SID=5, failed to read "
                                          "simulation directory " +
                                              gone.Directory + ": ",
                                          0),
            0u)
      << count.error().message();
}

TEST_F(EndingTest, ArchiveWaitsForTheArchiveLock) {
  Simulation sim = Sim(6);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  // held tells the test the archive lock is taken; release lets the holder finish. Waiting on held
  // first makes sure the lock is held before the archive call starts.
  std::promise<void> held;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return state.maintenance.RunArchiveStep([&] {
      held.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  held.get_future().wait();
  auto done = std::async(std::launch::async,
                         [&] { return archiveSimulationResults(settings, state, sim); });
  // After 200 ms the archive call has not returned and no archive file exists, so it is waiting
  // for the lock and not skipping it.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(Exists(sim.Directory + "/results.tar.gz"));
  release.set_value();
  // The holder returns its own 0 once released, and only then can the waiting archive finish with
  // its one member.
  EXPECT_EQ(holder.get(), 0);
  auto count = done.get();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);
}

// ---- tellDispatcherEndSimulation / sendEndSimulationRequest ----

TEST_F(EndingTest, EndSimulationUploadsArchiveThenForgetsSimulation) {
  Simulation sim = Sim(42);
  WriteFile(sim.Directory + "/finrep.csv", "f");
  ASSERT_TRUE(archiveSimulationResults(settings, state, sim).ok());
  std::string archive = ReadFile(sim.Directory + "/results.tar.gz");
  // Two SIDs are listed so the test can show that only the reported one is removed from the run
  // list.
  state.sims.Add(42, 0);
  state.sims.Add(43, 0);

  bool accepted = false;
  Error err = sendEndSimulationRequest(settings, state, sim, &accepted);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(Exists(sim.Directory));
  EXPECT_FALSE(Listed(42));
  EXPECT_TRUE(Listed(43));

  auto got = dispatcher_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_TRUE(got[0].multipart_ok);
  ASSERT_EQ(got[0].parts.size(), 2u);
  EXPECT_EQ(got[0].parts[0].name, "data");
  // The data part has no content type; the file part is sent as application/octet-stream under the
  // name "file", with the archive's bytes unchanged.
  EXPECT_EQ(got[0].parts[0].content_type, "");
  EXPECT_EQ(
      got[0].parts[0].data,
      R"({"Command":"EndSimulation","Username":"vexd","SID":42,"Filename":"results.tar.gz","Message":""})");
  EXPECT_EQ(got[0].parts[1].disposition, "form-data");
  EXPECT_EQ(got[0].parts[1].name, "file");
  EXPECT_EQ(got[0].parts[1].filename, "results.tar.gz");
  EXPECT_EQ(got[0].parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(got[0].parts[1].data, archive);
}

TEST_F(EndingTest, EndSimulationFailuresKeepEverything) {
  struct Case {
    std::string name;
    int status;        // dispatcher reply; 0 = dispatcher down
    bool archive;      // results.tar.gz present
    std::string want;  // error text (prefix)
    size_t requests;   // requests that reached the dispatcher
    bool accepted;
  } cases[] = {
      {"status 500", 500, true, "tellDispatcherEndSimulation: unexpected status code: 500", 1,
       false},
      {"no archive", 200, false, "tellDispatcherEndSimulation: failed to open file: open ", 0,
       false},
      {"dispatcher down", 0, true, "tellDispatcherEndSimulation: failed to send request: ", 0,
       false},
  };
  for (const auto& c : cases) {
    Simulation sim = Sim(9);
    if (c.archive) WriteFile(sim.Directory + "/results.tar.gz", "archive");
    state.sims.Add(9, 0);
    // The fake dispatcher lives across iterations, so requests are counted as the difference from
    // this starting count.
    size_t before = dispatcher_.count();
    dispatcher_.Respond([&](const Received&, httplib::Response& res) { res.status = c.status; });
    // A status of 0 points the URL at port 1 on the local host, where the request cannot be sent.
    settings.cfg.FQDispatcherURL = c.status == 0 ? "http://127.0.0.1:1/command" : dispatcher_.url();
    // accepted starts true so the check shows the call set it to false.
    bool accepted = true;
    Error err = tellDispatcherEndSimulation(settings, state, sim, "SimulationErrorWithFile", "boom",
                                            &accepted);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.name << ": " << err.message();
    EXPECT_EQ(accepted, c.accepted) << c.name;
    // The "no archive" case fails while opening the file, before any request is made, so its count
    // stays 0.
    EXPECT_EQ(dispatcher_.count() - before, c.requests) << c.name;
    EXPECT_TRUE(Exists(sim.Directory)) << c.name;
    EXPECT_TRUE(Listed(9)) << c.name;
    // Removing the folder lets the next case's Sim(9) start from an empty folder.
    std::filesystem::remove_all(sim.Directory);
  }
}

// A dispatcher that takes a report and never answers is given up after the
// stall limit: the report counts as not accepted, and the folder, the
// archive and the run-list entry stay for the next attempt.
TEST_F(EndingTest, HungDispatcherIsGivenUpKeepingEverything) {
  // Named after ShortStall, presumably it lowers the stall limit to one second so the hung
  // requests time out quickly.
  testing::ShortStall short_stall(std::chrono::seconds(1));
  std::promise<void> release;
  dispatcher_.Respond(testing::Hang(release.get_future().share()));
  Simulation sim = Sim(9);
  WriteFile(sim.Directory + "/results.tar.gz", "archive");
  state.sims.Add(9, 0);

  bool accepted = true;
  Error end = tellDispatcherEndSimulation(settings, state, sim, "EndSimulation", "done", &accepted);
  EXPECT_TRUE(end.Is(ETIMEDOUT)) << end.message();
  EXPECT_FALSE(accepted);
  Error no_clue = noClueEndSimulation(settings, state, sim, "m");
  EXPECT_TRUE(no_clue.Is(ETIMEDOUT)) << no_clue.message();
  // Both reports reached the dispatcher, so the timeout happened while waiting for its answer, not
  // while connecting.
  EXPECT_EQ(dispatcher_.count(), 2u);
  EXPECT_EQ(ReadFile(sim.Directory + "/results.tar.gz"), "archive");
  EXPECT_TRUE(Listed(9));
  // Releasing the hung handlers lets them return before the fake dispatcher is destroyed.
  release.set_value();
}

// a plain file is never sent.
TEST_F(EndingTest, ResultsArchiveIsNeverFollowedAsALink) {
  TempDir outside;
  WriteFile(outside / "secret", "not for the dispatcher");
  Simulation sim = Sim(12);
  state.sims.Add(12, 0);
  dispatcher_.Respond([](const Received&, httplib::Response& res) { res.status = 200; });
  // results.tar.gz is made a link to a file outside the simulation folder.
  ASSERT_EQ(symlink((outside / "secret").c_str(), (sim.Directory + "/results.tar.gz").c_str()), 0);
  Error err = sendEndSimulationRequest(settings, state, sim);
  // ELOOP is the error an open that refuses to follow a final symbolic link reports, so the link's
  // target is never read.
  EXPECT_TRUE(err.Is(ELOOP)) << err.message();
  unlink((sim.Directory + "/results.tar.gz").c_str());
  std::filesystem::create_directories(sim.Directory + "/results.tar.gz");
  err = sendEndSimulationRequest(settings, state, sim);
  // A folder under the archive name is refused too, with EINVAL or EISDIR, so only a plain file
  // can be sent.
  EXPECT_TRUE(err.Is(EINVAL) || err.Is(EISDIR)) << err.message();
  EXPECT_EQ(dispatcher_.count(), 0u);
  EXPECT_TRUE(Listed(12));
  EXPECT_EQ(ReadFile(outside / "secret"), "not for the dispatcher");
}

// ---- noClueEndSimulation ----

// The reply to an error report is read into memory only up to a bound.
TEST_F(EndingTest, NoClueReplyIsBounded) {
  Simulation sim = Sim(13);
  state.sims.Add(13, 0);
  // A reply holding 2 MiB of 'x', so it is larger than the bound on how much of a reply is read.
  std::string huge = R"({"Status":"ok","Message":")" + std::string(2 << 20, 'x') + R"("})";
  dispatcher_.Respond(
      [&](const Received&, httplib::Response& res) { res.set_content(huge, "application/json"); });
  Error err = noClueEndSimulation(settings, state, sim, "m");
  ASSERT_FALSE(err.ok());
  // The oversized reply is reported as EMSGSIZE during decoding, and the folder and run-list entry
  // stay.
  EXPECT_TRUE(err.Is(EMSGSIZE)) << err.message();
  EXPECT_EQ(err.message().rfind("noClueEndSimulation: failed to decode reply: ", 0), 0u)
      << err.message();
  EXPECT_TRUE(Exists(sim.Directory));
  EXPECT_TRUE(Listed(13));
}

TEST_F(EndingTest, NoClueSendsBareJson) {
  Simulation sim = Sim(7);
  state.sims.Add(7, 0);
  dispatcher_.Respond([](const Received&, httplib::Response& res) {
    res.set_content(R"({"Status":"ok","Message":"noted"})", "application/json");
  });
  Error err = noClueEndSimulation(settings, state, sim, "boom \"quoted\"");
  ASSERT_TRUE(err.ok()) << err.message();
  auto got = dispatcher_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content_type, "application/json");
  // The quotes inside the message come out escaped in the JSON, and Filename is empty because no
  // archive is sent.
  EXPECT_EQ(
      got[0].body,
      R"({"Command":"SimulationError","Username":"vexd","SID":7,"Filename":"","Message":"boom \"quoted\""})");
  // A decoded reply to the report counts as success, so the folder and the run-list entry are
  // removed.
  EXPECT_FALSE(Exists(sim.Directory));
  EXPECT_FALSE(Listed(7));
}

TEST_F(EndingTest, NoClueReplyMustDecode) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // error text prefix
  } cases[] = {
      {"200 empty", 200, "",
       "noClueEndSimulation: failed to decode reply: unexpected end of JSON input"},
      {"200 text", 200, "accepted", "noClueEndSimulation: failed to decode reply: "},
      {"500 json", 500, R"({"Status":"error","Message":"db down"})",
       R"(noClueEndSimulation: unexpected status code: 500, body: {"Status":"error","Message":"db down"})"},
      {"500 text", 500, "oops", "noClueEndSimulation: failed to decode reply: "},
  };
  for (const auto& c : cases) {
    Simulation sim = Sim(8);
    state.sims.Add(8, 0);
    dispatcher_.Respond([&](const Received&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    Error err = noClueEndSimulation(settings, state, sim, "m");
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.name << ": " << err.message();
    EXPECT_TRUE(Exists(sim.Directory)) << c.name;
    EXPECT_TRUE(Listed(8)) << c.name;
  }
}

TEST_F(EndingTest, NoClueDebugLogsHeadersAndBody) {
  // With header debugging on, the request headers are logged, and the reply body is logged as a
  // hex-dump row.
  settings.HTTPHdrsDbg = true;
  Simulation sim = Sim(1);
  dispatcher_.Respond([](const Received&, httplib::Response& res) {
    res.set_content(R"({"Status":"ok"})", "application/json");
  });
  ASSERT_TRUE(noClueEndSimulation(settings, state, sim, "").ok());
  EXPECT_TRUE(log_.Has("Request Headers:\nContent-Type: [application/json]\n"));
  EXPECT_TRUE(log_.Has(HexDumpRow(R"({"Status":"ok"})") + "\n"));
}

// ---- undelivered results ----

// Folders kept for the operator sit beside the simulations folder, where
// the recovery never looks, and a later one never replaces an earlier one
// of the same SID.
TEST_F(EndingTest, UndeliveredFoldersNeverReplaceEachOther) {
  // The undelivered folder for SID 11 is root/undelivered/11, beside the simulations folder rather
  // than inside it.
  EXPECT_EQ(UndeliveredDir(settings, 11), root_.path() + "/undelivered/11");
  std::vector<std::string> kept;
  for (const char* content : {"first", "second", "third"}) {
    // Each round makes the folder again, because the move before it removed the folder.
    Simulation sim = Sim(11);
    WriteFile(sim.Directory + "/finrep.csv", content);
    auto moved = MoveToUndelivered(settings, sim);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_FALSE(Exists(sim.Directory));
    kept.push_back(*moved);
  }
  std::string base = root_.path() + "/undelivered/11";
  // The first move takes the bare SID name and later ones take .2 and .3, so no earlier folder's
  // content is overwritten.
  EXPECT_EQ(kept, (std::vector<std::string>{base, base + ".2", base + ".3"}));
  EXPECT_EQ(ReadFile(base + "/finrep.csv"), "first");
  EXPECT_EQ(ReadFile(base + ".3/finrep.csv"), "third");
  EXPECT_TRUE(log_.Has("SID=11: results not delivered; kept in " + base + ".2\n"));
}

// ---- ErrorEndThisSimulation ----

TEST_F(EndingTest, ErrorEndChoosesReportByArchive) {
  struct Case {
    std::string name;
    std::string message;
    bool with_archive;
    int status;
    std::string command;
    bool logged_message;
  } cases[] = {
      {"with archive", "disk full", true, 200, "SimulationErrorWithFile", true},
      {"without archive", "no results", false, 200, "SimulationError", true},
      {"empty message", "", false, 200, "SimulationError", false},
      {"refused report", "lost", false, 500, "SimulationError", true},
      {"refused upload", "lost", true, 500, "SimulationErrorWithFile", true},
  };
  for (const auto& c : cases) {
    Simulation sim = Sim(11);
    // The archive file is always present; only the path passed to the call decides which report is
    // sent.
    WriteFile(sim.Directory + "/results.tar.gz", "archive");
    state.sims.Add(11, 0);
    dispatcher_.Respond([&](const Received&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(R"({"Status":"x"})", "application/json");
    });
    // Counting the requests and the log before the call lets each case check only what this call
    // added.
    size_t before = dispatcher_.received().size();
    std::string log_before = log_.Undated();
    // An empty archive path sends a bare SimulationError; a non-empty path sends
    // SimulationErrorWithFile as a multipart upload.
    ErrorEndThisSimulation(settings, state, sim, c.message,
                           c.with_archive ? sim.Directory + "/results.tar.gz" : "");
    // Whatever the dispatcher answers, the SID leaves the run list. The folder is removed only
    // when the dispatcher answers 200.
    EXPECT_FALSE(Listed(11)) << c.name;  // always removed
    EXPECT_EQ(Exists(sim.Directory), c.status != 200) << c.name;
    auto got = dispatcher_.received();
    ASSERT_EQ(got.size(), before + 1) << c.name;
    // For a multipart upload the JSON is the first part; otherwise it is the whole request body.
    std::string json = c.with_archive ? got.back().parts.at(0).data : got.back().body;
    EXPECT_NE(json.find("\"Command\":\"" + c.command + "\""), std::string::npos) << c.name << json;
    EXPECT_NE(json.find("\"Message\":\"" + c.message + "\""), std::string::npos) << c.name << json;
    // Only the log added by this call is kept, by cutting off the text that was already there.
    std::string log = log_.Undated().substr(log_before.size());
    // A non-empty message is logged as the first line. An empty message does not start the log
    // with a bare line break.
    EXPECT_EQ(log.find(c.message + "\n") == 0, c.logged_message) << c.name << ":\n" << log;
    // A refused report logs which send failed. A successful report without an archive logs the
    // message it sent.
    if (c.status != 200) {
      EXPECT_NE(
          log.find(c.with_archive ? "ErrorEndThisSimulation: failed to send error-with-results: "
                                  : "ErrorEndThisSimulation: failed to send noClue error: "),
          std::string::npos)
          << c.name << ":\n"
          << log;
    } else if (!c.with_archive) {
      EXPECT_NE(log.find("ErrorEndThisSimulation: sent noClue error to dispatcher.  Message = " +
                         c.message + "\n"),
                std::string::npos)
          << c.name;
    }
    std::filesystem::remove_all(sim.Directory);
  }
}

}  // namespace
}  // namespace velk::vexd
