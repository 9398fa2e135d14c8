// What the maker's server stand-in offers: installer packages, the
// downloads page that lists them and the market-data archive.
//
// Building runs GNU tar as a child process and writes only below the work
// folder it is given. Plain functions; call them before the server starts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace velk::standin {

// Processor words of the listed packages, in listing order.
inline const std::vector<std::string> kPackageArchs = {"x86_64", "arm64"};

// True for a version that fits the package name form: digits "." digits
// "-" digits "T" digits (1.3-20241021T1621).
bool IsPackageVersion(const std::string& version);

// "orvix.<version>.linux.<arch>.tar.gz".
std::string PackageName(const std::string& version, const std::string& arch);

// The downloads page: one link per version and processor, versions in the
// given order, each as href="<package name>" (lower case, double quotes,
// the bare name), the only form the daemon's page scan recognises.
std::string DownloadsPage(const std::vector<std::string>& versions);

// Builds one installer package per version in `work` and returns package
// name -> file path for every listed name. Both processor words of a
// version name the same file: the stand-in programs run on the build
// machine only. Each package holds orvix/ with linuxinstall.sh (from
// `script_dir`), VERSION, and simulator, orvshell, orvlink and
// install-standins.sh from `bin_dir`; with `fail_installer` also
// orvix/FAIL_INSTALL.
Result<std::map<std::string, std::string>> BuildPackages(const std::string& work,
                                                         const std::string& bin_dir,
                                                         const std::string& script_dir,
                                                         const std::vector<std::string>& versions,
                                                         bool fail_installer);

// Builds the market-data archive in `work` and returns its path: a gzip'd
// tar holding USDJPY/USDJPY_H1.csv (hourly bars), made to be unpacked into
// the simulator's program folder.
Result<std::string> BuildMarketData(const std::string& work);

}  // namespace velk::standin
