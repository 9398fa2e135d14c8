/*
 * Drives the booking step against a fake dispatcher: each test installs a reply with Reply,
 * ReplyParts or its own handler, calls bookAndRunSimulation, then checks the requests the
 * dispatcher received, the files under the temporary root, the SIDs in state.sims and the captured
 * log. The fixture writes a shell script as the simulator program that records its arguments in
 * args.txt inside the job's folder and then sleeps, so a started job leaves a live launcher and a
 * monitor waiting in its first wait. TearDown waits until every listed job's monitor has logged
 * its start before it kills the launchers.
 */
#include "vexd/booking.h"

#include <signal.h>
#include <sys/stat.h>

#include "common/hex_dump.h"
#include "common/host.h"
#include "common/wire.h"
#include "vexd/booking_loop.h"
#include "vexd/launch.h"
#include "vexd/monitor.h"
#include "vexd/settings.h"
#include "vexd/state.h"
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

// The same text goes into the parts' delimiters and into the Content-Type header that ReplyParts
// sends; the reply is only split into parts when both agree, which is why the "no boundary" case
// sends a header without it.
const char kBoundary[] = "b0undary-42";
// Written into the fixture's machine-id file; RequestBodiesAreExact expects exactly this text as
// MachineID in both request bodies.
const char kMachineId[] = "5f3c9a0e1b2d4c6e8a7b9c0d1e2f3a4b";

// One part of a multipart reply.
struct Part {
  // Kept whole so a test can send a disposition that is not form-data, as the "file part not
  // form-data" case does with "attachment".
  std::string disposition;  // the whole Content-Disposition value
  std::string body;
};

// Each part gets a delimiter line, its Content-Disposition, an octet-stream Content-Type, a blank
// line, the body and a CRLF; with closed false the final "--boundary--" line is left off, so the
// reply reads as cut off.
std::string MultipartBody(const std::vector<Part>& parts, bool closed = true) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: " + p.disposition + "\r\n";
    out += "Content-Type: application/octet-stream\r\n\r\n" + p.body + "\r\n";
  }
  if (closed) out += std::string("--") + kBoundary + "--\r\n";
  return out;
}

// The name is pasted into the JSON without escaping, so callers pass JSON string content, not raw
// text.
Part JsonPart(int64_t sid, const std::string& name) {
  return {R"(form-data; name="json")", R"({"Status":"success","Message":"","SID":)" +
                                           std::to_string(sid) + R"(,"SimulationFilename":")" +
                                           name + R"("})"};
}
// The filename in the disposition differs from SimulationFilename; Json5JobIsStoredAndStarted
// shows the stored name comes from the json part, not from here.
Part FilePart(const std::string& bytes) {
  return {R"(form-data; name="file"; filename="whatever.bin")", bytes};
}

class BookingTest : public ::testing::Test {
 protected:
  // FQDispatcherURL is where requests go; DispatcherURL is only the text handed to the simulator
  // after -DISPATCHER, as Args expects.
  void SetUp() override {
    settings.cfg.VexdSimulationsDir = root_.path();
    settings.cfg.FQDispatcherURL = dispatcher_.url();
    settings.cfg.DispatcherURL = "http://dispatcher.test:8250/";
    // Simulators started here only record their arguments; their monitors
    // stay in their first wait.
    settings.monitor.firstWait = std::chrono::hours(1);
    // The script prints each argument on its own line into args.txt in its working directory, then
    // sleeps 60 s so the launcher stays alive while the test inspects it.
    settings.programs.orvshell = root_ / "orvshell";
    WriteFile(settings.programs.orvshell,
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\nexec sleep 60\n");
    // Without the execute bits the launcher could not start the script.
    chmod(settings.programs.orvshell.c_str(), 0755);
    // The machine identity comes from the test, never from the host.
    WriteFile(identity_ / "machine-id", std::string(kMachineId) + "\n");
    // Both paths lie inside identity_, and the second names a file that is never written, so the
    // only readable identity is the test's.
    settings.machineId = {identity_ / "machine-id", identity_ / "no-dbus-machine-id"};
  }
  // Launchers are killed only when their pid is positive: entries added by a test with
  // state.sims.Add(SID, 0) have no process.
  void TearDown() override {
    // Each started monitor has read its waits (and sits in the first one).
    for (int64_t sid : Listed()) {
      std::string line = "monitorSimulator: monitoring simulator for SID " + std::to_string(sid);
      EXPECT_TRUE(WaitFor([&] { return log_.Has(line); })) << line;
    }
    for (const auto& s : state.sims.Entries()) {
      if (s.launcher > 0) kill(s.launcher, SIGKILL);
    }
  }
  // The handler captures by value, so the strings outlive this call; it answers every request the
  // same way until another handler replaces it.
  void Reply(int status, const std::string& content_type, const std::string& body) {
    dispatcher_.Respond([=](const Received&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type);
    });
  }
  void ReplyParts(const std::vector<Part>& parts, bool closed = true) {
    Reply(200, std::string("multipart/form-data; boundary=") + kBoundary,
          MultipartBody(parts, closed));
  }
  // Mirrors the layout the daemon uses: SID 17 gives <root>/simulations/17.
  std::string SimDir(int64_t sid) { return root_ / ("simulations/" + std::to_string(sid)); }
  std::vector<int64_t> Listed() {
    std::vector<int64_t> out;
    for (const auto& s : state.sims.Entries()) out.push_back(s.SID);
    return out;
  }
  // The launcher runs apart from the test, so this polls until args.txt exists and is non-empty,
  // then returns whatever the file holds even if the wait ran out.
  std::string Args(int64_t sid) {
    std::string path = SimDir(sid) + "/args.txt";
    WaitFor([&] { return Exists(path) && !ReadFile(path).empty(); });
    return ReadFile(path);
  }

  TempDir root_;
  TempDir identity_;  // the machine's identity, apart from the daemon's files
  FakeDispatcher dispatcher_;
  LogCapture log_;

  // Declared last, so destroyed first: the monitor tasks started with them
  // end while the folders, peers and log capture they use still exist.
 protected:
  DaemonSettings settings;
  DaemonState state;
};

// The launcher runs inside the job's folder: every path it gets is
// absolute, whatever the setting says.
TEST(ResolveSimulationsDir, MakesTheFolderAbsolute) {
  DaemonSettings settings;
  DaemonState state;
  // cwd defaults to "/srv/vexd"; only the last case overrides it, to show a relative setting
  // joined onto "/".
  struct Case {
    std::string setting;
    std::string dir17;
    std::string cwd = "/srv/vexd";
  } cases[] = {
      {"", "/srv/vexd/simulations/17"},
      {"jobs", "/srv/vexd/jobs/simulations/17"},
      {"../jobs", "/srv/vexd/../jobs/simulations/17"},
      {"/var/lib/vexd", "/var/lib/vexd/simulations/17"},
      {"jobs", "/jobs/simulations/17", "/"},
  };
  // Each case starts from fresh settings. The setting is joined to cwd without normalising:
  // "../jobs" under /srv/vexd gives /srv/vexd/../jobs/simulations/17, and an empty setting
  // resolves to cwd itself.
  for (const auto& c : cases) {
    DaemonSettings settings;
    settings.cfg.VexdSimulationsDir = c.setting;
    ResolveSimulationsDir(settings.cfg, c.cwd);
    EXPECT_EQ(settings.SimulationDir(17), c.dir17) << c.setting;
  }
}

// Trailing slashes are dropped before the last element is taken ("dir/" gives "dir"); a result
// that is empty, "." or ".." is refused with EINVAL, so "a/.." fails while "..json5" is an
// ordinary name.
TEST(JobFileName, TakesLastElement) {
  struct Case {
    std::string in;
    std::string want;  // empty = refused
  } cases[] = {
      {"job.json5", "job.json5"},
      {"a/b/job.tar.gz", "job.tar.gz"},
      {"../../etc/x.json5", "x.json5"},
      {"/abs/job.json5", "job.json5"},
      {"dir/", "dir"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"a/..", ""},
      {"/", ""},
      {"//", ""},
      {"..json5", "..json5"},
  };
  for (const auto& c : cases) {
    auto got = jobFileName(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_TRUE(got.error().Is(EINVAL));
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A "no items in queue" reply lets both calls succeed without writing anything. The bodies are
// compared byte for byte, which fixes key order: Book carries the machine's resources as they come
// from default DaemonSettings, Rebook only the MachineID and the SID to rebook, here 9.
TEST_F(BookingTest, RequestBodiesAreExact) {
  const std::string machine = kMachineId;
  Reply(200, "application/json", R"({"Status":"","Message":"no items in queue"})");
  ASSERT_TRUE(bookAndRunSimulation(settings, state, "Book", 0).ok());
  ASSERT_TRUE(bookAndRunSimulation(settings, state, "Rebook", 9).ok());
  auto got = dispatcher_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(
      got[0].body,
      R"({"Command":"Book","Username":"vexd","Data":{"MachineID":")" + machine +
          R"(","CPUs":10,"Memory":"64GB","CPUArchitecture":"ARM64","Availability":"always"}})");
  EXPECT_EQ(got[1].body, R"({"Command":"Rebook","Username":"vexd","Data":{"MachineID":")" +
                             machine + R"(","SID":9}})");
}

// Only a non-200 status or unparsable JSON gives an error. "no items in queue" anywhere in Message
// is quiet, even inside a longer text; any other error Message is logged but still returns ok; a
// 200 reply of another content type is ignored.
TEST_F(BookingTest, AnswersWithoutAJob) {
  struct Case {
    std::string name;
    int status;
    std::string content_type;
    std::string body;
    std::string err;  // error text; empty = no error
    bool logs;        // whether anything is logged
  } cases[] = {
      {"no items", 200, "application/json", R"({"Status":"error","Message":"no items in queue"})",
       "", false},
      {"no items, longer", 200, "application/json; charset=utf-8",
       R"({"Message":"sorry: no items in queue today"})", "", false},
      {"success", 200, "application/json", R"({"Status":"success","Message":"whatever"})", "",
       false},
      {"refusal", 200, "application/json", R"({"Status":"error","Message":"machine unknown"})", "",
       true},
      {"other type", 200, "text/plain", "hello", "", false},
      {"status 503", 503, "text/plain", "busy, try later",
       "bookAndRunSimulation: unexpected status code: 503, body: busy, try later", false},
      {"bad json", 200, "application/json", "{not json",
       ">>>> bookAndRunSimulation: failed to unmarshal response: ", false},
      {"empty json", 200, "application/json", "",
       ">>>> bookAndRunSimulation: failed to unmarshal response: unexpected end of JSON input",
       false},
  };
  for (const auto& c : cases) {
    Reply(c.status, c.content_type, c.body);
    // Snapshot so only the lines this call adds are compared with c.logs.
    std::string before = log_.Undated();
    Error err = bookAndRunSimulation(settings, state, "Book", 0);
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      ASSERT_FALSE(err.ok()) << c.name;
      // rfind(prefix, 0) == 0 is a starts-with test; the parser's own text after the prefix is not
      // pinned down, except for the empty body.
      EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << c.name << ": " << err.message();
    }
    std::string log = log_.Undated().substr(before.size());
    EXPECT_EQ(!log.empty(), c.logs) << c.name << ":\n" << log;
    EXPECT_TRUE(Listed().empty()) << c.name;
  }
  // The refusal's line is checked whole, with its ERROR marker and trailing newline.
  EXPECT_TRUE(log_.Has(
      "**** ERROR **** bookAndRunSimulation: Failed to book simulation: machine unknown\n"));
}

// A paused daemon refuses before sending anything, so the dispatcher count stays zero; Paused is
// reset so the second half can send.
TEST_F(BookingTest, RefusalsBeforeAnyRequest) {
  state.Paused = true;
  Error err = bookAndRunSimulation(settings, state, "Rebook", 9);
  EXPECT_EQ(err.message(), "bookAndRunSimulation: booking is paused");
  EXPECT_EQ(dispatcher_.count(), 0u);
  state.Paused = false;

  // Nothing listens on port 1 of the loopback address, so the send fails at once and the errno
  // ECONNREFUSED is kept inside the returned error.
  settings.cfg.FQDispatcherURL = "http://127.0.0.1:1/command";
  err = bookAndRunSimulation(settings, state, "Book", 0);
  EXPECT_EQ(err.message().rfind("bookAndRunSimulation: failed to send book request: ", 0), 0u)
      << err.message();
  EXPECT_TRUE(err.Is(ECONNREFUSED));
}

// A dispatcher that takes the Book request and never answers is given up
// after the stall limit: nothing is written, started or listed.
TEST_F(BookingTest, HungDispatcherIsGivenUp) {
  // The stall limit is lowered to 1 s for this test's scope; Hang keeps the handler blocked until
  // release is set.
  testing::ShortStall short_stall(std::chrono::seconds(1));
  std::promise<void> release;
  dispatcher_.Respond(testing::Hang(release.get_future().share()));
  Error err = bookAndRunSimulation(settings, state, "Book", 0);
  EXPECT_EQ(err.message().rfind("bookAndRunSimulation: failed to send book request: ", 0), 0u)
      << err.message();
  EXPECT_TRUE(err.Is(ETIMEDOUT));
  EXPECT_TRUE(Listed().empty());
  // Not even the simulations folder is created, so folders are only made after a reply arrives.
  EXPECT_FALSE(Exists(root_ / "simulations"));
  // Unblocks the fake server's handler so it can finish before the fixture is torn down.
  release.set_value();
}

// The file is stored under SimulationFilename in the SID's folder, spaces included, and the update
// check runs once with force false before the launcher gets -c, -SID and -DISPATCHER.
TEST_F(BookingTest, Json5JobIsStoredAndStarted) {
  const std::string content = "// a job\n{SimulationName: 'x'}\n";
  ReplyParts({JsonPart(17, "my job.json5"), FilePart(content)});
  int update_checks = 0;
  settings.checkAndUpdateOrvix = [&](bool force) {
    EXPECT_FALSE(force);
    ++update_checks;
    return Error();
  };
  Error err = bookAndRunSimulation(settings, state, "Book", 0);
  ASSERT_TRUE(err.ok()) << err.message();
  std::string path = SimDir(17) + "/my job.json5";
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_EQ(update_checks, 1);
  EXPECT_EQ(Listed(), std::vector<int64_t>{17});
  EXPECT_EQ(Args(17), "-c\n" + path + "\n-SID\n17\n-DISPATCHER\nhttp://dispatcher.test:8250/\n");
  EXPECT_TRUE(log_.Has("BOOK CMD:  configDir = " + SimDir(17) + "\n"));
  EXPECT_TRUE(log_.Has("BOOK CMD: config file written: " + path + "\n"));
}

// The archive holds cfg.json5 and data/orvixdb.csv; the job is booked through Rebook with SID 23
// and its json part comes after an unrelated "other" part, which is skipped.
TEST_F(BookingTest, PackageJobIsUnpackedAndStarted) {
  TempDir src;
  WriteFile(src / "cfg.json5", "{}");
  WriteFile(src / "data/orvixdb.csv", "a,b\n");
  ASSERT_EQ(system(("tar -czf " + (src / "job.tar.gz") + " -C " + src.path() +
                    " cfg.json5 data/ data/orvixdb.csv")
                       .c_str()),
            0);
  std::string package = ReadFile(src / "job.tar.gz");
  // The update check fails: logged, and the job still starts.
  settings.checkAndUpdateOrvix = [](bool) { return Error(EIO, "page unreachable"); };
  ReplyParts({{R"(form-data; name="other")", "ignored"},
              JsonPart(23, "sub/job.tar.gz"),
              FilePart(package)});
  Error err = bookAndRunSimulation(settings, state, "Rebook", 23);
  ASSERT_TRUE(err.ok()) << err.message();
  // The downloaded package is kept in the folder under its last path element, "job.tar.gz", next
  // to the unpacked files.
  EXPECT_EQ(ReadFile(SimDir(23) + "/job.tar.gz"), package);
  EXPECT_EQ(ReadFile(SimDir(23) + "/data/orvixdb.csv"), "a,b\n");
  // A package adds -db with the unpacked CSV after the arguments a plain .json5 job gets, and -c
  // points at the configuration file found in the archive.
  EXPECT_EQ(Args(23), "-c\n" + SimDir(23) + "/cfg.json5\n-SID\n23\n-DISPATCHER\n" +
                          "http://dispatcher.test:8250/\n-db\n" + SimDir(23) +
                          "/data/orvixdb.csv\n");
  EXPECT_TRUE(log_.Has("Failed to check for updates: page unreachable\n"));
}

TEST_F(BookingTest, LargeFilePartArrivesWhole) {
  // 8 << 20 is 8388608 bytes, filled from (i * 7919) >> 5 so the content varies rather than
  // repeating one byte; EXPECT_TRUE on == avoids printing 8 MiB when the check fails.
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  ReplyParts({JsonPart(5, "big.json5"), FilePart(big)});
  Error err = bookAndRunSimulation(settings, state, "Book", 0);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(ReadFile(SimDir(5) + "/big.json5") == big);
}

// Every case must fail. Only "name is dot-dot" leaves SID 17 listed, because its json part was
// decoded and its file part begun before the file could not be created; Remove(17) at the end of
// each case resets the list either way.
TEST_F(BookingTest, DamagedOrIncompleteJobReplies) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string err;          // prefix
    bool keeps_slot = false;  // received (json decoded, file part begun), then failed here
  } cases[] = {
      {"file before json", "", MultipartBody({FilePart("x"), JsonPart(17, "job.json5")}),
       "bookAndRunSimulation: failed to create config file: "},
      {"no file part", "", MultipartBody({JsonPart(17, "job.json5")}),
       "bookAndRunSimulation: multipart reply holds no \"file\" part"},
      {"file part not form-data", "",
       MultipartBody({JsonPart(17, "job.json5"), {R"(attachment; name="file")", "x"}}),
       "bookAndRunSimulation: multipart reply holds no \"file\" part"},
      {"cut off", "", MultipartBody({JsonPart(17, "job.json5"), FilePart("xyz")}, false),
       "bookAndRunSimulation: error reading multipart response: "},
      {"not multipart at all", "", "just some text",
       "bookAndRunSimulation: error reading multipart response: "},
      {"bad json part", "", MultipartBody({{R"(form-data; name="json")", R"({"SID":"x"})"}}),
       "bookAndRunSimulation: failed to unmarshal book response: "},
      {"name is dot-dot", "", MultipartBody({JsonPart(17, ".."), FilePart("x")}),
       "bookAndRunSimulation: failed to create config file: ", true},
      {"no boundary", "multipart/form-data", MultipartBody({JsonPart(17, "a.json5")}),
       "bookAndRunSimulation: multipart reply without a boundary"},
      // A package that is no archive can never run: the job is ended
      // (SimulationError) instead of holding the slot.
      {"bad package", "", MultipartBody({JsonPart(17, "job.tar.gz"), FilePart("not gzip")}),
       "bookAndRunSimulation: error extracting archive ", false},
  };
  for (const auto& c : cases) {
    // An empty content_type means the proper header with the boundary; only "no boundary" supplies
    // its own.
    std::string ct = c.content_type.empty()
                         ? std::string("multipart/form-data; boundary=") + kBoundary
                         : c.content_type;
    Reply(200, ct, c.body);
    Error err = bookAndRunSimulation(settings, state, "Book", 0);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << c.name << ": " << err.message();
    EXPECT_EQ(Listed(), c.keeps_slot ? std::vector<int64_t>{17} : std::vector<int64_t>{}) << c.name;
    state.sims.Remove(17);
  }
  // At least one of the cases above logs this line.
  EXPECT_TRUE(log_.Has("Error creating config file: "));
}

// A job the dispatcher handed over but that could not start here keeps its
// slot: a broken launcher must not swallow one job per tick.
TEST_F(BookingTest, JobThatCannotStartKeepsItsSlot) {
  // With one slot and SID 17 listed, isAvailable turns false; the program path names a file that
  // does not exist, so the start fails after the job was received.
  settings.cfg.MaxSimulations = 1;
  settings.programs.orvshell = root_ / "missing/orvshell";
  ReplyParts({JsonPart(17, "job.json5"), FilePart("{}")});
  Error err = bookAndRunSimulation(settings, state, "Book", 0);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("startSimulator: SID=17, failed to start simulator: ", 0), 0u)
      << err.message();
  EXPECT_EQ(Listed(), std::vector<int64_t>{17});
  EXPECT_FALSE(isAvailable(settings, state));
  EXPECT_TRUE(
      log_.Has("bookAndRunSimulation: SID=17 was received but not started, it keeps its "
               "slot until vexd restarts: startSimulator: SID=17, failed to start"));
  // Only the Book request was sent; a failed start sends nothing more to the dispatcher.
  EXPECT_EQ(dispatcher_.count(), 1u);
  state.sims.Remove(17);  // no monitor was started for it
}

// The dispatcher hands out a SID that already runs here: the running job,
// its files and its entry stay as they are, and no second launcher starts.
TEST_F(BookingTest, BookedSIDThatRunsHereIsLeftAlone) {
  // First case: SID 17 is listed with launcher 0, so the booked copy is refused with EEXIST before
  // anything is written or started.
  WriteFile(SimDir(17) + "/job.json5", "the running job");
  state.sims.Add(17, 0);
  ReplyParts({JsonPart(17, "job.json5"), FilePart("a second copy")});
  Error err = bookAndRunSimulation(settings, state, "Book", 0);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Is(EEXIST)) << err.message();
  EXPECT_EQ(ReadFile(SimDir(17) + "/job.json5"), "the running job");
  EXPECT_FALSE(Exists(SimDir(17) + "/args.txt"));
  EXPECT_FALSE(Exists(SimDir(17) + "/sim.log"));
  EXPECT_EQ(Listed(), std::vector<int64_t>{17});
  EXPECT_TRUE(log_.Has("bookAndRunSimulation: SID=17 already runs on this machine"));
  state.sims.Remove(17);

  // Not listed (the daemon restarted), but its simulator answers for it.
  PortBlock ports(2);
  settings.monitor.firstPort = ports.base();
  settings.monitor.lastPort = ports.last();
  ports.Release(1);
  TestPeer simulator(OnPort{ports.last()});
  simulator.server().Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"SID":17})", "application/json");
  });
  simulator.Start();
  err = bookAndRunSimulation(settings, state, "Book", 0);
  EXPECT_TRUE(err.Is(EEXIST)) << err.message();
  EXPECT_EQ(ReadFile(SimDir(17) + "/job.json5"), "the running job");
  EXPECT_FALSE(Exists(SimDir(17) + "/args.txt"));
  EXPECT_TRUE(Listed().empty());
  simulator.Stop();

  // Nothing answers, but its launcher still runs (a simulator too busy to
  // answer a probe in time).
  FakeLauncher launcher(settings.programs.orvshell, 17, SimDir(17));
  err = bookAndRunSimulation(settings, state, "Book", 0);
  EXPECT_TRUE(err.Is(EEXIST)) << err.message();
  EXPECT_EQ(ReadFile(SimDir(17) + "/job.json5"), "the running job");
  EXPECT_FALSE(Exists(SimDir(17) + "/args.txt"));
  EXPECT_TRUE(Listed().empty());
}

// A package that can never run here ends its job at once with
// SimulationError naming the fault; it holds no slot, so the next job can
// be booked.
TEST_F(BookingTest, PackageThatCanNeverRunEndsTheJobAndFreesItsSlot) {
  // One slot: each case ends with isAvailable true, which shows the failed package holds none.
  settings.cfg.MaxSimulations = 1;
  TempDir src;
  WriteFile(src / "pkg/cfg.json5", "{}");
  WriteFile(src / "pkg/data/orvixdb.csv", "a,b\n");
  WriteFile(src / "outside.csv", "x");
  // The tar command prefix packs from inside pkg; each case appends its own entries, and -P keeps
  // "../outside.csv" in the archive as written.
  std::string tar = "tar -czf " + (src / "out.tar.gz") + " -C " + (src / "pkg") + " ";
  struct Case {
    const char* what;
    std::string tar_args;
    std::string message;
  } cases[] = {
      {"an entry that climbs out", "-P cfg.json5 data/ ../outside.csv",
       "bookAndRunSimulation: error extracting archive " + SimDir(31) +
           "/job.tar.gz: refusing archive entry ../outside.csv: it would land outside " +
           SimDir(31)},
      {"no .json5 file", "data/",
       "bookAndRunSimulation: package job.tar.gz holds no .json5 configuration file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system((tar + c.tar_args).c_str()), 0);
    std::string package = ReadFile(src / "out.tar.gz");
    // SimulationError requests get a success reply; every other request gets the package, so
    // exactly two requests per case are expected: Book and the report.
    dispatcher_.Respond([&](const Received& r, httplib::Response& res) {
      if (r.body.find("\"SimulationError\"") != std::string::npos) {
        res.set_content(R"({"Status":"success","Message":"noted"})", "application/json");
        return;
      }
      res.set_content(MultipartBody({JsonPart(31, "job.tar.gz"), FilePart(package)}),
                      std::string("multipart/form-data; boundary=") + kBoundary);
    });
    size_t before = dispatcher_.count();
    Error err = bookAndRunSimulation(settings, state, "Book", 0);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.message);
    auto got = dispatcher_.received();
    ASSERT_EQ(got.size(), before + 2);
    // The report carries the SID and the same message the call returned, at the top level of the
    // body.
    auto report = ParseJson(got.back().body);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["Command"], "SimulationError");
    EXPECT_EQ((*report)["SID"], 31);
    EXPECT_EQ((*report)["Message"], c.message);
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(isAvailable(settings, state));
    EXPECT_FALSE(Exists(SimDir(31)));
    EXPECT_FALSE(Exists(root_ / "simulations/outside.csv"));
  }
}

// SimulationFilename is the dispatcher's text: whatever it holds, the job's
// file lands inside the job's folder under its last path element, or the
// attempt fails cleanly. Nothing is written anywhere else.
TEST_F(BookingTest, HostileSimulationFilenames) {
  struct Case {
    std::string name;    // SimulationFilename, as JSON string content
    std::string stored;  // the file's name in the job folder; empty = refused
  } cases[] = {
      {"../../escape.json5", "escape.json5"},
      {"/etc/cron.d/job.json5", "job.json5"},
      {"a/../../../x.json5", "x.json5"},
      {"..", ""},
      {"", ""},
      {"///", ""},
      {"line\\nbreak.json5", "line\nbreak.json5"},
      {std::string(300, 'n') + ".json5", ""},  // longer than a name may be
      {"caf\u00e9.json5", "caf\xc3\xa9.json5"},
  };
  // Counts successful cases, so each wait below expects one more monitor start line than before.
  size_t started = 0;  // monitors started so far
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sim_dir = SimDir(31);
    // Clears the folder so a file from an earlier case cannot satisfy ReadFile.
    std::filesystem::remove_all(sim_dir);
    ReplyParts(
        {{R"(form-data; name="json")", R"({"SID":31,"SimulationFilename":")" + c.name + R"("})"},
         FilePart("{}")});
    Error err = bookAndRunSimulation(settings, state, "Book", 0);
    if (c.stored.empty()) {
      EXPECT_FALSE(err.ok());
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadFile(sim_dir + "/" + c.stored), "{}");
    }
    // Nothing but the job folder under the root.
    std::vector<std::string> top;
    // Anything under the root other than simulations, simulations/31 and the orvshell script
    // counts as a stray write.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
      std::string rel = e.path().string().substr(root_.path().size() + 1);
      if (rel.rfind("simulations/31", 0) != 0 && rel != "simulations" && rel != "orvshell") {
        top.push_back(rel);
      }
    }
    EXPECT_TRUE(top.empty()) << top.front();
    // Killed here because Remove(31) below takes the entry out of the list that TearDown walks.
    for (const auto& s : state.sims.Entries()) {
      if (s.launcher > 0) kill(s.launcher, SIGKILL);
    }
    // A started job's monitor has read its waits before the next case.
    auto monitors = [&] {
      std::string text = log_.Undated();
      size_t n = 0;
      // Advancing one past each hit counts every occurrence of the line in the log.
      for (size_t at = 0;
           (at = text.find("monitoring simulator for SID 31", at)) != std::string::npos; ++at) {
        ++n;
      }
      return n;
    };
    if (err.ok()) {
      ++started;
      EXPECT_TRUE(WaitFor([&] { return monitors() >= started; }));
    }
    state.sims.Remove(31);
  }
}

// Text from the dispatcher cannot forge a line of the log.
TEST_F(BookingTest, DispatcherTextCannotForgeLogLines) {
  // The Message holds a JSON newline, carriage return and escape character; the log must show them
  // as \n, \r and \x1b so the fake line stays on the refusal's line.
  Reply(200, "application/json",
        R"({"Status":"error","Message":"refused\n2024/10/21 16:21:40 forged line\r\u001b[2K"})");
  ASSERT_TRUE(bookAndRunSimulation(settings, state, "Book", 0).ok());
  EXPECT_TRUE(
      log_.Has("Failed to book simulation: refused\\n2024/10/21 16:21:40 forged "
               "line\\r\\x1b[2K\n"));
  EXPECT_FALSE(log_.Has("\n2024/10/21 16:21:40 forged"));

  // The body of an unexpected status is escaped the same way inside the returned error.
  Reply(503, "text/plain", "busy\nFailed to book and run simulation: fake");
  Error err = bookAndRunSimulation(settings, state, "Book", 0);
  EXPECT_EQ(err.message(),
            "bookAndRunSimulation: unexpected status code: 503, body: busy\\nFailed to book and "
            "run simulation: fake");
}

// The dispatcher says it lacks the job's file. The job is purged, with a DeleteItem request and
// the folder removed, only when the folder holds no .json5 copy; a package alone, or no folder at
// all, is not enough.
TEST_F(BookingTest, MissingFileAtDispatcherPurgesOnlyWithoutOwnCopy) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // in simulations/9
    bool purged;
  } cases[] = {
      {"own json5 copy", {"cfg.json5", "sim.log"}, false},
      {"only the package", {"job.tar.gz"}, true},
      {"no directory", {}, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(SimDir(9));
    for (const auto& f : c.files) WriteFile(SimDir(9) + "/" + f, "x");
    dispatcher_.Respond([](const Received& r, httplib::Response& res) {
      if (r.body.find("\"DeleteItem\"") != std::string::npos) {
        res.set_content(R"({"Status":"success","Message":"deleted","ID":9})", "application/json");
      } else {
        res.set_content(
            R"({"Status":"error","Message":"open /q/9.json5: no such file or directory"})",
            "application/json");
      }
    });
    size_t before = dispatcher_.count();
    std::string log_before = log_.Undated();
    // Even when the file is missing the call returns ok, and the refusal is logged in every case.
    Error err = bookAndRunSimulation(settings, state, "Rebook", 9);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    auto got = dispatcher_.received();
    std::string log = log_.Undated().substr(log_before.size());
    EXPECT_NE(log.find("**** ERROR **** bookAndRunSimulation: Failed to book simulation: open "
                       "/q/9.json5: no such file or directory\n"),
              std::string::npos)
        << c.name;
    if (c.purged) {
      // Two requests: the Rebook and the DeleteItem, which names the SID inside Data.
      ASSERT_EQ(got.size(), before + 2) << c.name;
      EXPECT_EQ(got.back().body, R"({"Command":"DeleteItem","Username":"vexd","Data":{"SID":9}})");
      EXPECT_FALSE(Exists(SimDir(9))) << c.name;
      EXPECT_NE(
          log.find("bookAndRunSimulation: neither dispatcher nor vexd has the config file for "
                   "SID = 9.  Deleting directory " +
                   SimDir(9) + "\n"),
          std::string::npos)
          << c.name << log;
      EXPECT_NE(log.find("SID 9: deleted\n"), std::string::npos) << c.name << log;
    } else {
      // Only the Rebook; the folder keeps its own copy.
      EXPECT_EQ(got.size(), before + 1) << c.name;
      EXPECT_TRUE(Exists(SimDir(9) + "/cfg.json5")) << c.name;
    }
  }
}

TEST_F(BookingTest, DebugDumpCoversRequestAndWholeReply) {
  // With this flag the request headers, the reply's Content-Type, the boundary and a hex dump of
  // the whole reply body are logged.
  settings.HTTPHdrsDbg = true;
  std::string file(1000, 'z');
  // Built with the same parts as the reply, so its dump rows match what the daemon received.
  std::string body = MultipartBody({JsonPart(31, "d.json5"), FilePart(file)});
  ReplyParts({JsonPart(31, "d.json5"), FilePart(file)});
  Error err = bookAndRunSimulation(settings, state, "Book", 0);
  ASSERT_TRUE(err.ok()) << err.message();
  std::string log = log_.Undated();
  EXPECT_NE(log.find("Request Headers:\nContent-Type: [application/json]\n"), std::string::npos);
  EXPECT_NE(log.find(std::string("Response Content-Type: multipart/form-data; boundary=") +
                     kBoundary + "\n"),
            std::string::npos);
  EXPECT_NE(log.find(std::string("Multipart boundary: ") + kBoundary + "\n"), std::string::npos);
  // Every row of the reply body, in order.
  size_t at = 0;
  // Each row is searched from the end of the previous match, so the rows must appear whole and in
  // order.
  for (const auto& row : HexDumpRows(body, 0)) {
    at = log.find(row + "\n", at);
    ASSERT_NE(at, std::string::npos) << row;
    at += row.size();
  }
}

}  // namespace
}  // namespace velk::vexd
