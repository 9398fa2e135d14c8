// Feeds arbitrary bytes to the downloads-page scan as the page, for both
// processor words. Checked properties: every name found is linked on the
// page as href="<name>", has the package name's shape, and the names come
// in page order without overlapping. The scan must also end in time and
// stack linear in the page, which libFuzzer's limits watch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vexd/downloads_page.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "downloads_page_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// One run of 1 to kMaxPackageDigits digits at `pos`, followed by `next`.
bool DigitsThen(std::string_view s, size_t& pos, char next) {
  size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  size_t run = pos - start;
  if (run == 0 || run > velk::vexd::kMaxPackageDigits || pos >= s.size() || s[pos] != next) {
    return false;
  }
  ++pos;
  return true;
}

bool HasPackageShape(std::string_view name, std::string_view processor) {
  constexpr std::string_view kPrefix = "orvix.";
  if (!name.starts_with(kPrefix)) return false;
  size_t pos = kPrefix.size();
  if (!DigitsThen(name, pos, '.') || !DigitsThen(name, pos, '-') || !DigitsThen(name, pos, 'T') ||
      !DigitsThen(name, pos, '.')) {
    return false;
  }
  return name.substr(pos) == "linux." + std::string(processor) + ".tar.gz";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  for (std::string_view processor : {"x86_64", "arm64"}) {
    size_t from = 0;
    for (const std::string& name : velk::vexd::ScanPackageNames(page, "linux", processor)) {
      if (!HasPackageShape(name, processor)) Die("not a package name", name);
      size_t at = page.find("href=\"" + name + "\"", from);
      if (at == std::string_view::npos) Die("not linked in order", name);
      from = at + name.size() + 7;
    }
  }
  return 0;
}
