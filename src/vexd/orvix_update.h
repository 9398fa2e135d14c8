// Keeping the Orvix simulator current: CheckAndUpdateOrvix reads the
// downloads page on the maker's server (OrvixServerURL + "/downloads/"),
// picks the installer package for this machine, and, when no simulation
// runs, downloads it into <VexdSimulationsDir>, checks that it is a whole
// gzip'd tar, stops the orvlink helpers, unpacks it there and runs
// "./linuxinstall.sh -v" inside the unpacked "orvix" directory.
//
// Thread rules: CheckAndUpdateOrvix may be called from any task. It runs as
// one job of state.maintenance (installations and market-data refreshes take
// turns; a forced installation asked for while another one runs or waits
// shares that one's outcome), and from the run-list check to the end of an
// installation no simulator starts. The check before a job starts
// (CheckForUpdateBeforeJob) never waits for its turn. tar and the installer
// get their working directory for the child alone; the daemon's own
// working directory never changes. The other functions are the steps,
// exposed for tests; they take no lock.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "vexd/settings.h"
#include "vexd/state.h"

namespace velk::vexd {

// The whole update. force false: install the last listed package newer than
// the installed version, if any. force true: install the last listed
// package. With simulations running, sets state.InstallationPending and
// returns "cannot install now because there is at least one simulation
// running" (force) or nothing (no force). Errors of the steps below come
// back unchanged; after an installation whose new version cannot be read,
// "new version of orvix installed successfully, but failed to read new
// version: <cause>".
Error CheckAndUpdateOrvix(const DaemonSettings& settings, DaemonState& state, bool force);

// The check before a received job starts: CheckAndUpdateOrvix(false) when
// no other maintenance job runs; otherwise skipped at once, logging
// "Update check skipped: another maintenance job is running", with no
// error. An installation that is running still holds the job's start back
// (MaintenanceLock::RunLaunch).
Error CheckForUpdateBeforeJob(const DaemonSettings& settings, DaemonState& state);

// What settings.checkAndUpdateOrvix runs: CheckAndUpdateOrvix(true) with force
// (the "/InstallOrvix" request), CheckForUpdateBeforeJob without (a booking
// attempt). Start-up calls CheckAndUpdateOrvix(false) itself.
Error CheckAndUpdateOrvixHook(const DaemonSettings& settings, DaemonState& state, bool force);

// "<OrvixServerURL scheme, host and port>/downloads/". Fails when the
// setting does not parse as a URL.
Result<std::string> downloadsPageURL(const DaemonSettings& settings);

// The downloads page as text, whatever the status, read up to
// kMaxDownloadsPage bytes (downloads_page.h). Errors:
// "failed to fetch downloads page: <cause>" (no reply),
// "failed to read response body: <cause>", among them a longer page
// ("the downloads page is larger than 1048576 bytes", kind EFBIG).
Result<std::string> fetchDownloadsPage(const DaemonSettings& settings);

// The package names linked on `page` for `os` and `processor`, in page
// order, repeats kept (ScanPackageNames, downloads_page.h). Only
// href="orvix.<d>.<d>-<d>T<d>.<os>.<processor>.tar.gz" counts: lower-case
// href, double quotes, the bare name, each <d> 1 to 32 digits. None:
// "no matching files found for OS: <os> and architecture: <processor>".
Result<std::vector<std::string>> extractFilenames(const std::string& page,
                                                  const std::string& processor,
                                                  const std::string& os);

// The version in a package name: the text between "orvix." and the first
// ".linux" after it; empty when there is none.
std::string extractVersionFromFilename(const std::string& name);

// True when `candidate` sorts strictly after `installed`, byte by byte.
// Logs the comparison.
bool isNewerVersion(const std::string& installed, const std::string& candidate);

// Removes the leftovers, downloads <base>/<name>, checks it, stops the
// orvlink helpers and runs the installer; on success removes <base>/orvix
// and the package. Each step logs; errors are those of the steps.
Error installNewVersion(const DaemonSettings& settings, DaemonState& state,
                        const std::string& version, const std::string& name);

// Removes leftoverDir and every file matching leftoverPattern. Errors:
// "failed to remove directory: <cause>", "failed to search for files:
// <cause>", "failed to remove file <path>: <cause>".
Error removeOldOrvixInstallerFiles(const DaemonSettings& settings);

// GET http://localhost:<port>/shutdown for each orvlink port, ignoring
// every failure and reply.
void shutdownAllOrvlinks(const DaemonSettings& settings);

// Fails unless `path` is a whole gzip stream (its trailer read and its
// check sum right) holding a tar archive that reads to its end:
// "installer package <path> is damaged: <cause>".
Error checkInstallerPackage(const std::string& path);

// Unpacks <dir>/<name> into `dir` with tar, then runs ./linuxinstall.sh -v
// in <dir>/orvix. Errors: "failed to extract installer: <cause>",
// "failed to change directory to <dir>/orvix: <cause>" (no such
// directory), "command run and returned this error: <exit status>" (after
// which the last line of <dir>/orvixinstall.log is logged).
Error runOrvixInstaller(const DaemonSettings& settings, DaemonState& state, const std::string& dir,
                        const std::string& name);

// The last line of the file without its line ending ("" for an empty
// file). Errors: opening or reading the file; a line over 64 KiB.
Result<std::string> readLastLineOfFile(const std::string& path);

}  // namespace velk::vexd
