// Feeds arbitrary bytes to the RFC 3339 reader. Checked properties: what
// parses formats to text that parses again to the same instant and offset,
// and formatting that again gives the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/rfc3339.h"

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "rfc3339_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = velk::ParseRfc3339(text);
  if (!parsed.ok()) return 0;
  const std::string formatted = velk::FormatRfc3339(*parsed);
  auto again = velk::ParseRfc3339(formatted);
  if (!again.ok()) Die("formatted time does not parse", formatted);
  if (velk::FormatRfc3339(*again) != formatted) Die("format not stable", formatted);
  if (!(*again == *parsed)) Die("round trip changes the time", text);
  return 0;
}
