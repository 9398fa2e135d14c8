/*
 * Checks the maker's downloads page for a newer simulator package and installs it. checkAndUpdate
 * fetches the page, keeps the names for this processor and "linux", and picks the last one newer
 * than the installed version (or the last one when forced). Inside
 * state.maintenance.RunInstallation it either marks InstallationPending while simulations run or
 * calls installNewVersion. installNewVersion clears leftovers, downloads into BaseDir, verifies
 * the gzip'd tar, stops the orvlink helpers, runs the installer as an archive step, then deletes
 * the unpacked tree and the package. The three public entry points differ only in how they take
 * their maintenance turn.
 */
#include "vexd/orvix_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>

#include "common/download.h"
#include "common/fd.h"
#include "common/file_helpers.h"
#include "common/host.h"
#include "common/http_client.h"
#include "common/http_helpers.h"
#include "common/line_scanner.h"
#include "common/logger.h"
#include "common/path.h"
#include "common/url.h"
#include "vexd/children.h"
#include "vexd/config.h"
#include "vexd/downloads_page.h"
#include "vexd/gzip_tar_check.h"
#include "vexd/launch.h"
#include "vexd/settings.h"
#include "vexd/simulation.h"
#include "vexd/state.h"

namespace velk::vexd {

namespace {

// Serves both as the OS filter for package names and as the end marker ".linux" of the version in
// a name.
constexpr char kOS[] = "linux";
constexpr char kInstallScript[] = "./linuxinstall.sh";
// Line bound for readLastLineOfFile; a longer line ends the scan with the scanner's error, not a
// truncated line.
constexpr size_t kMaxLogLine = 64 * 1024;

// The base directory of packages and the installer: VexdSimulationsDir, or
// the working directory when the setting is empty (as for the simulations).
std::string BaseDir(const DaemonSettings& settings) {
  return settings.cfg.VexdSimulationsDir.empty() ? std::string(".")
                                                 : settings.cfg.VexdSimulationsDir;
}

}  // namespace

Result<std::string> downloadsPageURL(const DaemonSettings& settings) {
  // A setting that does not parse is returned unwrapped, unlike the fetch errors below.
  auto url = ParseUrl(OrvixServerURL(settings.cfg));
  if (!url) return url.error();
  // The server's address comes from the setting; the path is always this one.
  Url page = *url;
  page.path = "/downloads/";
  // Both the flags and the strings are cleared, so a setting carrying "?k=v#top" still yields a
  // bare ".../downloads/".
  page.has_query = page.has_fragment = false;
  page.query.clear();
  page.fragment.clear();
  return page.String();
}

Result<std::string> fetchDownloadsPage(const DaemonSettings& settings) {
  auto url = downloadsPageURL(settings);
  if (!url) return url.error().Wrap("failed to fetch downloads page");
  auto req = SharedHttpClient().NewRequest("GET", *url);
  if (!req) return req.error().Wrap("failed to fetch downloads page");
  // Read into memory up to a bound: a page that never ends must not take
  // the daemon's memory with it.
  std::string page;
  ReplyStream stream;
  // The EFBIG error given here is the one reported when the body outgrows kMaxDownloadsPage.
  stream.on_body = CollectBody(
      page, kMaxDownloadsPage,
      Error(EFBIG, fmt::format("the downloads page is larger than {} bytes", kMaxDownloadsPage)));
  // The HTTP status is never checked: any page that arrives whole is returned.
  auto reply = req->Perform(stream);
  // A failure raised by the body limit comes out worded as "failed to read response body".
  if (!reply) {
    return WordHttpFailure(reply.error(), req->failure(),
                           HttpFailureWords("failed to fetch downloads page")
                               .Receive("failed to read response body")
                               .Caller("failed to read response body"));
  }
  return page;
}

Result<std::vector<std::string>> extractFilenames(const std::string& page,
                                                  const std::string& processor,
                                                  const std::string& os) {
  std::vector<std::string> names = ScanPackageNames(page, os, processor);
  // An empty match list is an error, so the caller never runs the selection loop over nothing.
  if (names.empty()) {
    return Error(ENOENT, fmt::format("no matching files found for OS: {} and architecture: {}", os,
                                     processor));
  }
  return names;
}

std::string extractVersionFromFilename(const std::string& name) {
  static constexpr std::string_view kPrefix = "orvix.";
  auto start = name.find(kPrefix);
  if (start == std::string::npos) return {};
  start += kPrefix.size();
  // Only the first ".linux" after the prefix ends the version. For
  // "orvix.2.1-3T4.linux.x86_64.tar.gz": start = 6, end = 13, giving "2.1-3T4"; "orvix..linux"
  // gives "".
  auto end = name.find(std::string(".") + kOS, start);
  if (end == std::string::npos || end == start) return {};
  return name.substr(start, end - start);
}

bool isNewerVersion(const std::string& installed, const std::string& candidate) {
  Logf("Comparing current version: {} with new version: {}\n", installed, candidate);
  // For "2.1-3T4" against "2.1-3T5", all bytes match up to the last, and '5' > '4' makes it newer.
  // An empty candidate is never newer, so a name with no version is chosen only under force.
  return candidate > installed;  // byte-wise: std::string compares as unsigned char
}

Error removeOldOrvixInstallerFiles(const DaemonSettings& settings) {
  // A missing leftover directory (ENOENT) is not an error; any other failure stops before the
  // glob.
  if (Error err = RemoveAll(settings.update.leftoverDir); !err.ok() && !err.Is(ENOENT)) {
    return err.Rephrase("failed to remove directory: " + err.message());
  }
  glob_t found{};
  int rc = glob(settings.update.leftoverPattern.c_str(), 0, nullptr, &found);
  // The guard frees the glob results on every return, including GLOB_NOMATCH and the unlink
  // failure.
  std::unique_ptr<glob_t, void (*)(glob_t*)> guard(&found, globfree);
  if (rc == GLOB_NOMATCH) return {};
  if (rc != 0) {
    return Error(EINVAL, fmt::format("failed to search for files: glob {}: error {}",
                                     settings.update.leftoverPattern, rc));
  }
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    std::string path = found.gl_pathv[i];
    // A file gone between glob and unlink is skipped; the first other failure returns at once and
    // leaves the later matches in place.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Error err = Error::Sys(errno, "remove", path);
      return err.Rephrase(fmt::format("failed to remove file {}: {}", path, err.message()));
    }
  }
  return {};
}

void shutdownAllOrvlinks(const DaemonSettings& settings) {
  HttpLimits limits;
  // Connect and total both bounded by orvlinkLimit, so a port nobody answers costs at most that
  // long. The worst case is (last − first + 1) × limit; an empty range (first > last) sends
  // nothing.
  limits.connect = settings.update.orvlinkLimit;
  limits.total = settings.update.orvlinkLimit;
  for (int port = settings.update.orvlinkFirstPort; port <= settings.update.orvlinkLastPort;
       ++port) {
    (void)SharedHttpClient().Get(fmt::format("http://localhost:{}/shutdown", port), limits);
  }
}

Error checkInstallerPackage(const std::string& path) {
  Error err = CheckGzipTar(path);
  if (err.ok()) return {};
  return err.Rephrase(fmt::format("installer package {} is damaged: {}", path, err.message()));
}

Result<std::string> readLastLineOfFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  LineScanner scanner(std::move(*fd), kMaxLogLine);
  std::string line, last;
  while (scanner.Next(line)) last.swap(line);
  if (!scanner.err().ok()) return scanner.err().Wrap("read " + path);
  return last;
}

namespace {
// Declared ahead so runOrvixInstaller can hand it to RunArchiveStep before its definition.
Error unpackAndInstall(const std::string& dir, const std::string& name);
}  // namespace

Error runOrvixInstaller(const DaemonSettings& /*settings*/, DaemonState& state,
                        const std::string& dir, const std::string& name) {
  // Archive building and installation take turns (RunArchiveStep); the run
  // list is read before that, never during it.
  return state.maintenance.RunArchiveStep([&] { return unpackAndInstall(dir, name); });
}

namespace {

Error unpackAndInstall(const std::string& dir, const std::string& name) {
  std::string package = JoinPath(dir, name);
  // A tar that cannot be started comes back as the error; one that exits badly is turned into EIO
  // carrying its exit text.
  auto tar = RunToExit("tar", {"xfz", package, "-C", dir});
  if (!tar) return tar.error().Wrap("failed to extract installer");
  if (!tar->ok()) return Error(EIO, "failed to extract installer: " + tar->Text());

  // The installer runs in the unpacked directory; only the child enters it.
  std::string install_dir = JoinPath(dir, "orvix");
  struct stat st;
  // The directory is checked before the installer starts so that a package without "orvix" fails
  // with a named path. The error is worded as a chdir failure; an existing non-directory gives
  // ENOTDIR.
  int dir_errno = ::stat(install_dir.c_str(), &st) != 0 ? errno : 0;
  if (dir_errno == 0 && !S_ISDIR(st.st_mode)) dir_errno = ENOTDIR;
  if (dir_errno != 0) {
    Error err = Error::Sys(dir_errno, "chdir", install_dir);
    return err.Rephrase(
        fmt::format("failed to change directory to {}: {}", install_dir, err.message()));
  }
  Logf("Installation Log file: {}\n", JoinPath(dir, "orvixinstall.log"));
  // The installer's working directory; the daemon's own stays as it is.
  Logf("Current working directory: {}\n", install_dir);
  Logf("installScript = {}\n", kInstallScript);
  auto run = RunToExit(kInstallScript, {"-v"}, install_dir);
  if (run && run->ok()) return {};
  // A launch failure keeps its own error; a non-zero exit becomes EIO with the exit text.
  Error cause = run ? Error(EIO, run->Text()) : run.error();
  Error err = cause.Wrap("command run and returned this error");
  Logf("{}\n", err.message());
  // The installer log sits in `dir`, not in install_dir; failing to read it only drops this log
  // line.
  if (auto line = readLastLineOfFile(JoinPath(dir, "orvixinstall.log")); line) {
    Logf("last line of log file: {}", *line);
  }
  return err;
}

}  // namespace

Error installNewVersion(const DaemonSettings& settings, DaemonState& state,
                        const std::string& version, const std::string& name) {
  const std::string base = BaseDir(settings);
  Logf("Preparing to install version: {} (Current version: {})\n", version,
       state.GetSimulatorVersion());
  Log("Removing old installation files...\n");
  // Steps run in this order and stop at the first failure. The package is checked before the
  // helpers are stopped, so a damaged download leaves orvlink running. The unpacked tree and the
  // package are removed only after a successful install.
  if (Error err = removeOldOrvixInstallerFiles(settings); !err.ok()) {
    return err.Rephrase("installNewVersion: failed to remove old installation files: " +
                        err.message());
  }
  Log("Successfully removed old installation files\n");
  Logf("Downloading the latest file: {}\n", name);
  auto page_url = downloadsPageURL(settings);
  if (!page_url) return page_url.error();
  // The package URL is the page URL plus the name, e.g. ".../downloads/" +
  // "orvix.2.1-3T4.linux.x86_64.tar.gz".
  if (Error err = DownloadFile(*page_url + name, base, name); !err.ok()) {
    Logf("Error: {}\n", err.Wrap("failed to download latest file").message());
    return err;
  }
  // Nothing runs from a package that did not arrive whole.
  if (Error err = checkInstallerPackage(JoinPath(base, name)); !err.ok()) {
    Logf("Error: {}\n", err.message());
    return err;
  }
  Log("Shutting down all orvlink instances...\n");
  shutdownAllOrvlinks(settings);
  Log("Running orvix installer...\n");
  if (Error err = runOrvixInstaller(settings, state, base, name); !err.ok()) {
    Logf("Orvix installation failed: {}\n", err.message());
    return err;
  }
  // Reached only after the installer succeeded; a removal failure still fails the whole update
  // even though the new version is in place.
  if (Error err = RemoveAll(JoinPath(base, "orvix")); !err.ok()) {
    Logf("Failed to remove orvix installation directory: {}\n", err.message());
    return err;
  }
  if (::unlink(JoinPath(base, name).c_str()) != 0) {
    Error err = Error::Sys(errno, "remove", JoinPath(base, name));
    Logf("Failed to remove downloaded file: {}\n", err.message());
    return err;
  }
  return {};
}

namespace {

Error checkAndUpdate(const DaemonSettings& settings, DaemonState& state, bool force) {
  auto page = fetchDownloadsPage(settings);
  if (!page) return page.error();
  auto names = extractFilenames(*page, GetProcessorType(), kOS);
  if (!names) return names.error();

  std::string chosen_name, chosen_version;
  const std::string installed = state.GetSimulatorVersion();
  for (const auto& name : *names) {
    std::string version = extractVersionFromFilename(name);
    // With force the condition short-circuits, so every name qualifies and isNewerVersion is never
    // called or logged. Without force, the last newer name in page order wins, not the greatest.
    if (force || isNewerVersion(installed, version)) {
      chosen_name = name;
      chosen_version = version;
    }
  }
  // Under force this never returns here: names is non-empty, so a name is always chosen, even when
  // its version is empty.
  if (chosen_version.empty() && !force) return {};
  Logf("Initiating download of Orvix {}\n", chosen_version);

  return state.maintenance.RunInstallation([&]() -> Error {
    // The simulation count is read inside the installation job, so it and the install share one
    // turn.
    if (state.SimCount() > 0) {
      // Set in both modes, so a pending update is remembered even when the unforced call reports
      // success.
      state.InstallationPending = true;
      if (force) {
        return Error(EBUSY, "cannot install now because there is at least one simulation running");
      }
      return {};
    }
    if (Error err = installNewVersion(settings, state, chosen_version, chosen_name); !err.ok())
      return err;
    auto now_installed = GetSimulatorVersion(settings);
    // The stored version is overwritten even when it cannot be read, so the old version is never
    // kept after an install.
    state.SetSimulatorVersion(now_installed ? *now_installed : std::string());
    if (!now_installed) {
      Logf("Failed to get simulator version: {}", now_installed.error().message());
      return now_installed.error().Wrap(
          "new version of orvix installed successfully, but failed to read new version");
    }
    Log("**********************************************************\n");
    Logf("****   New ORVIX version installed: {}\n", *now_installed);
    Log("**********************************************************\n");
    return {};
  });
}

}  // namespace

Error CheckAndUpdateOrvix(const DaemonSettings& settings, DaemonState& state, bool force) {
  if (force) {
    // A forced install asked for while another is running or waiting shares that one's outcome
    // (RunShared, kForcedInstall).
    return state.maintenance.RunShared(MaintenanceLock::Job::kForcedInstall,
                                       [&] { return checkAndUpdate(settings, state, true); });
  }
  // Waits for its turn behind any running maintenance job.
  return state.maintenance.RunInTurn([&] { return checkAndUpdate(settings, state, false); });
}

Error CheckForUpdateBeforeJob(const DaemonSettings& settings, DaemonState& state) {
  std::optional<Error> outcome =
      state.maintenance.TryRunInTurn([&] { return checkAndUpdate(settings, state, false); });
  // An empty outcome means another maintenance job held the turn, and the check did not run.
  if (outcome) return *outcome;
  Log("Update check skipped: another maintenance job is running\n");
  return {};
}

Error CheckAndUpdateOrvixHook(const DaemonSettings& settings, DaemonState& state, bool force) {
  return force ? CheckAndUpdateOrvix(settings, state, true)
               : CheckForUpdateBeforeJob(settings, state);
}

}  // namespace velk::vexd
