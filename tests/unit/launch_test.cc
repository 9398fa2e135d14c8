/*
 * Tests the daemon's launch code, with small shell scripts written into temporary folders acting
 * as the programs. ParseSimulatorVersion and GetSimulatorVersion take the version from the
 * simulator's standard output, and findConfigFile lists .json5 files under a folder. RunList keeps
 * one entry per SID, and startSimulator spawns the launcher in the job's folder, records it in
 * DaemonState and starts a monitor. The startSimulator tests inspect the live child through /proc.
 */
#include "vexd/launch.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "vexd/monitor.h"
#include "vexd_test_support.h"

namespace velk::vexd {
namespace {

using testing::Exists;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

// The execute bits let the file be spawned directly, with the shebang choosing /bin/sh.
void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// ---- GetSimulatorVersion ----

TEST(ParseSimulatorVersion, TakesTextAfterFirstKeyword) {
  // The output is trimmed first, then the first lower-case "version" followed by a blank splits
  // it, and the rest of the trimmed text is the version. So "3 (version 4)" survives whole, while
  // a line break after the word does not count.
  struct Case {
    std::string output;
    std::string want;  // empty = "version keyword not found"
  } cases[] = {
      {"Orvix simulator version 2.4.1\n", "2.4.1"},
      {"  \tversion 1.0 beta  \n\n", "1.0 beta"},
      {"simulator version 3 (version 4)", "3 (version 4)"},
      {"line one\nversion 7\n", "7"},
      {"versions 1", ""},
      {"Version 1", ""},
      {"version\n1", ""},
      {"   version   ", ""},  // trimmed to "version": no blank after the word
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseSimulatorVersion(c.output);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.output;
      EXPECT_EQ(got.error().message(), "version keyword not found");
    } else {
      ASSERT_TRUE(got.ok()) << c.output << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

class SimulatorVersionTest : public ::testing::Test {
 protected:
  TempDir dir_;
  DaemonSettings settings;
};

// The script exits 9 unless its first argument is -v, so a success also proves the flag was
// passed. The stderr line with another version must be ignored.
TEST_F(SimulatorVersionTest, ReadsStandardOutputOnly) {
  settings.programs.simulator = dir_ / "simulator";
  WriteScript(settings.programs.simulator,
              "[ \"$1\" = -v ] || exit 9\n"
              "echo 'version 9.9' >&2\n"
              "echo 'Orvix simulator version 3.1 (build 7)'\n");
  auto v = GetSimulatorVersion(settings);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "3.1 (build 7)");
}

// Kinds: a nonzero exit or a signal gives ECHILD, a missing keyword gives EINVAL, and a missing
// program gives ENOENT. Only a prefix of the message is checked because system error text may
// follow.
TEST_F(SimulatorVersionTest, Failures) {
  struct Case {
    std::string name;
    std::string script;  // empty = no program at all
    std::string want;
    int kind;
  } cases[] = {
      {"exit3", "echo 'version 1.0'\nexit 3\n", "failed to run simulator: exit status 3", ECHILD},
      {"nokeyword", "echo 'Orvix 1.0'\n", "version keyword not found", EINVAL},
      {"stderronly", "echo 'version 1.0' >&2\n", "version keyword not found", EINVAL},
      {"killed", "kill -9 $$\n", "failed to run simulator: signal: killed", ECHILD},
      {"missing", "", "failed to run simulator: posix_spawn ", ENOENT},
  };
  for (const auto& c : cases) {
    settings.programs.simulator = dir_ / c.name;
    if (!c.script.empty()) WriteScript(settings.programs.simulator, c.script);
    auto v = GetSimulatorVersion(settings);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().message().rfind(c.want, 0), 0u) << c.name << ": " << v.error().message();
    EXPECT_TRUE(v.error().Is(c.kind)) << c.name << ": kind " << v.error().kind();
  }
}

// exec makes the sleep keep the shell's pid, so the pid file names the process that must be killed
// at 300 ms. kill(pid, 0) still succeeds on a zombie, so the wait also proves it was reaped.
TEST_F(SimulatorVersionTest, HungProgramIsKilledAtTheLimit) {
  settings.programs.simulator = dir_ / "hang";
  settings.programs.versionLimit = std::chrono::milliseconds(300);
  // Writes its pid, then never ends on its own.
  WriteScript(settings.programs.simulator, "echo $$ > " + (dir_ / "pid") + "\nexec sleep 60\n");
  auto v = GetSimulatorVersion(settings);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(ETIMEDOUT)) << v.error().message();
  EXPECT_EQ(v.error().message().rfind("failed to run simulator: ", 0), 0u);
  pid_t pid = std::stoi(ReadFile(dir_ / "pid"));
  // Killed and reaped: no process and no zombie is left under that pid.
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }));
}

// ---- findConfigFile ----

TEST(FindConfigFile, WalksDepthFirstInByteOrder) {
  TempDir dir;
  for (const char* name :
       {"b.json5", "a/z.json5", "a/._y.json5", "a/deep/x.json5", "B.json5", "c.JSON5",
        "d.json5.bak", "data/orvixdb.csv", ".json5", "e.json5/f.txt"}) {
    WriteFile(dir / name, "{}");
  }
  auto found = findConfigFile(dir.path());
  ASSERT_TRUE(found.err.ok()) << found.err.message();
  // "e.json5" is a folder and so not a match; ".json5" is a name whose
  // extension is ".json5".
  std::vector<std::string> want = {dir / ".json5",         dir / "B.json5",   dir / "a/._y.json5",
                                   dir / "a/deep/x.json5", dir / "a/z.json5", dir / "b.json5"};
  EXPECT_EQ(found.paths, want);
}

// A missing root yields no paths and an ENOENT error instead of an empty success.
TEST(FindConfigFile, MissingRootIsAnError) {
  TempDir dir;
  auto found = findConfigFile(dir / "nope");
  EXPECT_TRUE(found.paths.empty());
  EXPECT_TRUE(found.err.Is(ENOENT)) << found.err.message();
}

// ---- the run list ----

class RunListTest : public ::testing::Test {
 protected:
  std::vector<std::pair<int64_t, pid_t>> List() const {
    std::vector<std::pair<int64_t, pid_t>> out;
    for (const auto& e : sims_.Entries()) out.emplace_back(e.SID, e.launcher);
    return out;
  }

  RunList sims_;
};

// A repeated SID returns false and keeps the first launcher, so 1 stays with 100. A launcher of 0
// is accepted.
TEST_F(RunListTest, AddKeepsFirstEntryPerSID) {
  EXPECT_TRUE(sims_.Add(1, 100));
  EXPECT_TRUE(sims_.Add(2, 0));
  EXPECT_FALSE(sims_.Add(1, 555));
  std::vector<std::pair<int64_t, pid_t>> want = {{1, 100}, {2, 0}};
  EXPECT_EQ(List(), want);
  EXPECT_EQ(sims_.Count(), 2u);
  EXPECT_TRUE(sims_.Contains(1));
  EXPECT_FALSE(sims_.Contains(3));
}

// Remove reports whether the SID was listed, and the remaining entries keep their order, as in {5,
// 7} after removing 6.
TEST(RunList, RemoveBySID) {
  struct Case {
    std::vector<int64_t> before;
    int64_t remove;
    std::vector<int64_t> after;
  } cases[] = {
      {{1, 2}, 1, {2}}, {{1, 2}, 2, {1}}, {{1, 2}, 3, {1, 2}}, {{}, 1, {}}, {{5, 6, 7}, 6, {5, 7}},
  };
  for (const auto& c : cases) {
    RunList sims;
    for (auto sid : c.before) sims.Add(sid, 0);
    bool listed = sims.Contains(c.remove);
    EXPECT_EQ(sims.Remove(c.remove), listed);
    std::vector<int64_t> got;
    for (const auto& e : sims.Entries()) got.push_back(e.SID);
    EXPECT_EQ(got, c.after);
  }
}

// ---- startSimulator ----

std::set<std::string> OpenFds(pid_t pid) {
  std::set<std::string> fds;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') fds.insert(e->d_name);
    }
    closedir(d);
  }
  return fds;
}

// Lines of /proc/<pid>/status read "Key:\tvalue", so skipping key size plus 2 drops the colon and
// the tab. A missing key gives "".
std::string ProcField(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  }
  return "";
}

class StartSimulatorTest : public ::testing::Test {
 protected:
  std::vector<std::pair<int64_t, pid_t>> List() const {
    std::vector<std::pair<int64_t, pid_t>> out;
    for (const auto& e : state.sims.Entries()) out.emplace_back(e.SID, e.launcher);
    return out;
  }
  void SetUp() override {
    settings.cfg.VexdSimulationsDir = root_.path();
    settings.cfg.DispatcherURL = "http://dispatcher.test:8250/";
    // The monitor started by startSimulator stays in its first wait; these
    // tests look at the launch only.
    settings.monitor.firstWait = std::chrono::hours(1);
    // The script writes args.txt and cwd.txt into its working directory, so where they appear
    // shows which folder the launcher ran in.
    settings.programs.orvshell = root_ / "orvshell";
    // Records its arguments and working directory, then becomes a long
    // sleep so that its descriptors and process group can be inspected.
    WriteScript(settings.programs.orvshell,
                "printf '%s\\n' \"$@\" > args.txt\n"
                "pwd > cwd.txt\n"
                "echo to-stdout\n"
                "echo to-stderr >&2\n"
                "exec sleep 60\n");
  }
  void TearDown() override {
    // Waiting for each SID's monitor line before killing the launcher keeps the monitor from still
    // reading its settings during teardown. The pid > 0 guard matters because kill with pid 0
    // would signal the test's own process group.
    for (auto& [sid, pid] : List()) {
      // The monitor has read its waits before the settings are put back.
      std::string line = "monitorSimulator: monitoring simulator for SID " + std::to_string(sid);
      EXPECT_TRUE(WaitFor([&] { return log_.Has(line); })) << line;
      if (pid > 0) kill(pid, SIGKILL);
    }
  }
  std::string SimDir(int64_t sid) { return root_ / ("simulations/" + std::to_string(sid)); }
  // Waits until the launcher of `sid` has become the sleep.
  pid_t Launched(int64_t sid) {
    auto list = List();
    EXPECT_EQ(list.size(), 1u);
    if (list.empty()) return 0;
    pid_t pid = list[0].second;
    EXPECT_EQ(list[0].first, sid);
    EXPECT_GT(pid, 0);
    // The launcher has exec'd into the sleep once its comm reads "sleep" and cwd.txt exists, so
    // the descriptors and signal mask checked afterwards belong to the final process.
    EXPECT_TRUE(WaitFor([&] {
      return Exists(SimDir(sid) + "/cwd.txt") &&
             ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
    }));
    return pid;
  }

  TempDir root_;
  LogCapture log_;

  // Declared last, so destroyed first: the monitor tasks started with them
  // end while the folders, peers and log capture they use still exist.
 protected:
  DaemonSettings settings;
  DaemonState state;
};

TEST_F(StartSimulatorTest, Json5JobGetsExactArgumentsAndAPrivateProcess) {
  WriteFile(SimDir(17) + "/job.json5", "{}");
  WriteFile(SimDir(17) + "/data/orvixdb.csv", "x");  // no -db for a .json5 job all the same
  WriteFile(SimDir(17) + "/sim.log", "left from an earlier run\n");

  // A descriptor the daemon holds open without close-on-exec, and blocked
  // termination signals, as a signal task would have them: neither may
  // reach the simulator.
  int leaked = socket(AF_INET, SOCK_STREAM, 0);
  // Descriptors 0 to 2 are already taken, so a real extra descriptor is at least 3.
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // SIGTERM is blocked only around the call, so the child would inherit the block unless the
  // launch resets it; the old mask is restored right after.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Error err = startSimulator(settings, state, 17, SimDir(17) + "/job.json5");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  ASSERT_TRUE(err.ok()) << err.message();

  pid_t pid = Launched(17);
  EXPECT_EQ(
      ReadFile(SimDir(17) + "/args.txt"),
      "-c\n" + SimDir(17) + "/job.json5\n-SID\n17\n-DISPATCHER\nhttp://dispatcher.test:8250/\n");
  EXPECT_EQ(ReadFile(SimDir(17) + "/cwd.txt"), SimDir(17) + "\n");
  EXPECT_EQ(ReadFile(SimDir(17) + "/sim.log"), "to-stdout\nto-stderr\n");

  // Descriptors opened close-on-exec by the shell and the dynamic loader
  // show for a moment after the exec; a leaked one stays.
  std::set<std::string> want_fds = {"0", "1", "2"};
  // Descriptors that close on exec can still show briefly, so the set is polled for up to two
  // seconds before the exact check.
  EXPECT_TRUE(WaitFor([&] { return OpenFds(pid) == want_fds; }, std::chrono::seconds(2)));
  EXPECT_EQ(OpenFds(pid), want_fds);
  std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(std::filesystem::read_symlink(fd + "0").string(), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink(fd + "1").string(), SimDir(17) + "/sim.log");
  EXPECT_EQ(std::filesystem::read_symlink(fd + "2").string(), SimDir(17) + "/sim.log");
  EXPECT_EQ(getpgid(pid), pid);
  // SigBlk all zeros shows that the SIGTERM blocked in this thread did not carry over into the
  // child.
  EXPECT_EQ(ProcField(pid, "SigBlk"), "0000000000000000");

  EXPECT_TRUE(
      log_.Has("startSimulator:  SID = 17, Simulation File = " + SimDir(17) + "/job.json5\n"));
  EXPECT_TRUE(log_.Has("startSimulator:  hasDataDir = false, cmdArgs = [-c " + SimDir(17) +
                       "/job.json5 -SID 17 -DISPATCHER http://dispatcher.test:8250/]\n"));
  EXPECT_TRUE(log_.Has("startSimulator: SID=17, simulator started\n"));
  EXPECT_TRUE(log_.Has("startSimulator: SID=17, simulator process released\n"));
  // The monitor runs on a task of its own.
  EXPECT_TRUE(
      WaitFor([&] { return log_.Has("monitorSimulator: monitoring simulator for SID 17 @ \n"); }));

  // Released: the daemon reaps it when it ends, so no zombie stays behind.
  kill(pid, SIGKILL);
  // The launcher was released to the daemon, so after SIGKILL it must vanish completely, zombie
  // included.
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }));
}

// A package job takes its config from a .json5 beside the package, skipping the "._" file. It also
// gets -db pointing at data/orvixdb.csv, and that file need not exist.
TEST_F(StartSimulatorTest, PackageJobUsesConfigBesideItAndDataFile) {
  WriteFile(SimDir(8) + "/job.tar.gz", "package bytes");
  WriteFile(SimDir(8) + "/._cfg.json5", "resource fork");
  WriteFile(SimDir(8) + "/cfg.json5", "{}");
  Error err = startSimulator(settings, state, 8, SimDir(8) + "/job.tar.gz");
  ASSERT_TRUE(err.ok()) << err.message();
  Launched(8);
  // -db names data/orvixdb.csv whether or not it exists.
  EXPECT_EQ(ReadFile(SimDir(8) + "/args.txt"), "-c\n" + SimDir(8) + "/cfg.json5\n-SID\n8\n" +
                                                   "-DISPATCHER\nhttp://dispatcher.test:8250/\n" +
                                                   "-db\n" + SimDir(8) + "/data/orvixdb.csv\n");
}

// Each failure must leave the run list empty. Expectations ending in a blank are compared as
// prefixes, since the system's error text follows them.
TEST_F(StartSimulatorTest, FailuresStartNothing) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string job;
    std::string want;
  } cases[] = {
      {"no config in package",
       [&] {
         WriteFile(SimDir(5) + "/job.tar.gz", "p");
         WriteFile(SimDir(5) + "/._cfg.json5", "x");
       },
       "job.tar.gz", "startSimulator: SID=5, failed to find config file"},
      {"launcher missing",
       [&] {
         WriteFile(SimDir(5) + "/job.json5", "{}");
         settings.programs.orvshell = root_ / "no-such-orvshell";
       },
       "job.json5", "startSimulator: SID=5, failed to start simulator: posix_spawn "},
      {"log not creatable",
       [&] {
         WriteFile(SimDir(5) + "/job.json5", "{}");
         std::filesystem::create_directories(SimDir(5) + "/sim.log");
       },
       "job.json5", "startSimulator: SID=5, failed to create log file: open "},
  };
  for (const auto& c : cases) {
    // Clearing the folder between cases keeps one case's files from satisfying the next.
    std::filesystem::remove_all(SimDir(5));
    c.setup();
    Error err = startSimulator(settings, state, 5, SimDir(5) + "/" + c.job);
    ASSERT_FALSE(err.ok()) << c.name;
    if (c.want.back() == ' ') {
      EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want) << c.name;
    }
    EXPECT_TRUE(List().empty()) << c.name;
  }
}

}  // namespace
}  // namespace velk::vexd
