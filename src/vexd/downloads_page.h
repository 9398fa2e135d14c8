// Reading the maker's downloads page: finds the installer packages linked on
// it for one operating system and processor.
//
// The page is outside text. The scan is linear in the page's length and
// uses a fixed amount of stack, whatever the page holds; callers bound the
// page's size when they read it (kMaxDownloadsPage).
//
// Thread rules: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::vexd {

// The most of the downloads page the daemon reads; a longer page is an error.
inline constexpr size_t kMaxDownloadsPage = size_t{1} << 20;

// The longest run of digits a package name may hold in one place. Real
// names have 1 to 8; a longer run is not a package name.
inline constexpr size_t kMaxPackageDigits = 32;

// Every package name linked on `page`, in page order, repeats kept. A name
// counts only as the whole value of a lower-case href attribute in double
// quotes: href="orvix.<d>.<d>-<d>T<d>.<os>.<processor>.tar.gz", where <d> is
// 1 to kMaxPackageDigits ASCII digits and `os` and `processor` are matched
// as they are. Matches do not overlap: the scan goes on after each one.
std::vector<std::string> ScanPackageNames(std::string_view page, std::string_view os,
                                          std::string_view processor);

}  // namespace velk::vexd
