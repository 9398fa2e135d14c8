#include "testbed/maker/maker_site.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>

#include "testbed/orvix/standin_files.h"

extern char** environ;

namespace velk::standin {
namespace fs = std::filesystem;
namespace {

// Runs tar with `args`, standard input from /dev/null, output shared with
// this process; fails unless it exits with status 0.
Error RunTar(const std::vector<std::string>& args) {
  // The arguments are copied into `owned` and `tar` because posix_spawnp takes non-const char
  // pointers; both outlive the spawn call.
  std::vector<char*> argv;
  std::string tar = "tar";
  argv.push_back(tar.data());
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so tar can never block waiting on a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string what = fmt::format("tar {}", fmt::join(args, " "));
  if (rc != 0) return Error::Sys(rc, "start " + what);
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other failure is returned as an error.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Sys(errno, "wait for " + what);
  }
  // Death by a signal also counts as failure; the raw wait status goes into the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error(EIO, fmt::format("{}: exit status {}", what, status));
  }
  return {};
}

Error CopyExecutable(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  // Permissions are set only after a successful copy, and 0755 makes the copies executable. An
  // error from either step is returned with the source path.
  if (!ec) fs::permissions(to, fs::perms(0755), ec);
  if (ec) return Error(ec.value(), fmt::format("copy {}: {}", from.string(), ec.message()));
  return {};
}

}  // namespace

bool IsPackageVersion(const std::string& version) {
  // regex_match requires the whole string to fit: "1.3-20241021T1621" passes, while "1.3" and
  // "v1.3-2T1" fail. The static pattern is compiled once.
  static const std::regex form(R"([0-9]+\.[0-9]+-[0-9]+T[0-9]+)");
  return std::regex_match(version, form);
}

std::string PackageName(const std::string& version, const std::string& arch) {
  return fmt::format("orvix.{}.linux.{}.tar.gz", version, arch);
}

std::string DownloadsPage(const std::vector<std::string>& versions) {
  std::string page =
      "<!DOCTYPE html>\n<html>\n<head><title>Orvix downloads</title></head>\n<body>\n"
      "<h1>Orvix downloads</h1>\n<ul>\n";
  for (const auto& version : versions) {
    // Each version yields one link per processor word, so two versions give four list items.
    for (const auto& arch : kPackageArchs) {
      std::string name = PackageName(version, arch);
      page += fmt::format("<li><a href=\"{}\">{}</a> Orvix {} for Linux {}</li>\n", name, name,
                          version, arch);
    }
  }
  return page + "</ul>\n</body>\n</html>\n";
}

Result<std::map<std::string, std::string>> BuildPackages(const std::string& work,
                                                         const std::string& bin_dir,
                                                         const std::string& script_dir,
                                                         const std::vector<std::string>& versions,
                                                         bool fail_installer) {
  std::map<std::string, std::string> packages;
  for (const auto& version : versions) {
    // Each version gets its own stage, and tar runs with -C stage so the archive's top entry is
    // orvix/.
    fs::path stage = fs::path(work) / ("stage-" + version);
    fs::path orvix = stage / "orvix";
    std::error_code ec;
    fs::create_directories(orvix, ec);
    if (ec) return Error(ec.value(), "create " + orvix.string() + ": " + ec.message());
    for (const char* prog : {"simulator", "orvshell", "orvlink", "install-standins.sh"}) {
      if (Error err = CopyExecutable(fs::path(bin_dir) / prog, orvix / prog); !err.ok()) {
        return err;
      }
    }
    if (Error err =
            CopyExecutable(fs::path(script_dir) / "linuxinstall.sh", orvix / "linuxinstall.sh");
        !err.ok()) {
      return err;
    }
    if (Error err = WriteLines((orvix / "VERSION").string(), {version}); !err.ok()) return err;
    if (fail_installer) {
      if (Error err = WriteLines((orvix / "FAIL_INSTALL").string(), {"fail"}); !err.ok()) {
        return err;
      }
    }
    std::string file = (fs::path(work) / (version + ".tar.gz")).string();
    if (Error err = RunTar({"czf", file, "-C", stage.string(), "orvix"}); !err.ok()) return err;
    fs::remove_all(stage, ec);
    // Both processor names map to the one file. A repeated version rebuilds the same file and
    // rewrites the same keys. An empty version list gives an empty map and runs no tar.
    for (const auto& arch : kPackageArchs) packages[PackageName(version, arch)] = file;
  }
  return packages;
}

Result<std::string> BuildMarketData(const std::string& work) {
  fs::path stage = fs::path(work) / "stage-csv";
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) return Error(ec.value(), "create " + stage.string() + ": " + ec.message());
  // A fixed random walk: the same bars on every start.
  std::vector<std::string> rows = {"Date,Time,Open,High,Low,Close,Volume"};
  long price = 14000000;  // 140.00000 in units of 1e-5
  unsigned seed = 12345;
  // This produces 480 rows: 20 days of 24 hours, with the day field counting up from 2 and the
  // hour from 00:00.
  for (int hour = 0; hour < 24 * 20; ++hour) {
    // A linear congruential step from a fixed seed gives identical rows on every start. The bits
    // above 16 pick a step from -2000 to 2000 units, so each hour moves the price by at most
    // 0.02000.
    seed = seed * 1103515245u + 12345u;
    long step = static_cast<long>((seed >> 16) % 4001) - 2000;
    long open = price, close = price + step;
    // High and low sit 350 units (0.00350) beyond the range spanned by open and close.
    long high = std::max(open, close) + 350, low = std::min(open, close) - 350;
    // Each price prints as its integer part and a five-digit remainder: 14012345 becomes
    // "140.12345".
    rows.push_back(fmt::format("2024.01.{:02},{:02}:00,{}.{:05},{}.{:05},{}.{:05},{}.{:05},{}",
                               2 + hour / 24, hour % 24, open / 100000, open % 100000,
                               high / 100000, high % 100000, low / 100000, low % 100000,
                               close / 100000, close % 100000, 1000 + (seed >> 8) % 9000));
    price = close;
  }
  // The CSV files at the archive's top: the daemon unpacks nothing else.
  if (Error err = WriteLines((stage / "USDJPY_H1.csv").string(), rows); !err.ok()) {
    return err;
  }
  std::string file = (fs::path(work) / "USDJPYdata.tar.gz").string();
  if (Error err = RunTar({"czf", file, "-C", stage.string(), "USDJPY_H1.csv"}); !err.ok())
    return err;
  fs::remove_all(stage, ec);
  return file;
}

}  // namespace velk::standin
