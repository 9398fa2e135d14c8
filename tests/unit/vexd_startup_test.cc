// The daemon's command line as an operator meets it: what each form prints,
// where, and with which exit status. None of these reaches the log or the
// configuration, so they run in-process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/version.h"
#include "stdout_capture.h"
#include "vexd/startup.h"

namespace velk::vexd {
namespace {

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  std::string out;  // the start of standard output ("" = nothing)
  std::string err;  // the start of standard error ("" = nothing)
};

std::string usageStart() { return "Usage of vexd:\n"; }

TEST(VexdCommandLine, PrintsUsageVersionOrRefuses) {
  const std::string version_line = "Velk Vexd version: " + Version() + "\n";
  const CommandLineCase cases[] = {
      {{"-h"}, 0, usageStart(), ""},
      {{"--help"}, 0, usageStart(), ""},
      {{"-help"}, 0, usageStart(), ""},
      {{"-v"}, 0, version_line, ""},
      {{"--version"}, 0, version_line, ""},
      {{"-D", "--version"}, 0, version_line, ""},
      {{"extra"}, 2, "", "vexd: unexpected argument extra\n" + usageStart()},
      {{"-p", "extra", "-D"}, 2, "", "vexd: unexpected argument extra\n" + usageStart()},
      {{"-x"}, 2, "", "vexd: unknown option -x\n" + usageStart()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage = {"vexd"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    std::string shown = storage[1];
    velk::testing::StdoutCapture out_capture;
    velk::testing::StdoutCapture err_capture(STDERR_FILENO);
    int status = RunDaemon(static_cast<int>(argv.size()), argv.data());
    std::string err = err_capture.Finish();
    std::string out = out_capture.Finish();
    EXPECT_EQ(status, c.status) << shown;
    if (c.out.empty()) {
      EXPECT_EQ(out, "") << shown;
    } else {
      EXPECT_EQ(out.substr(0, c.out.size()), c.out) << shown;
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << shown;
    } else {
      EXPECT_EQ(err.substr(0, c.err.size()), c.err) << shown;
    }
  }
}

TEST(VexdCommandLine, UsageListsEveryOption) {
  std::vector<std::string> storage = {"vexd", "-h"};
  std::vector<char*> argv = {storage[0].data(), storage[1].data()};
  velk::testing::StdoutCapture capture;
  ASSERT_EQ(RunDaemon(2, argv.data()), 0);
  std::string out = capture.Finish();
  for (const char* option : {"  -D\n", "  -p\n", "  -v\n", "  -version\n"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace velk::vexd
