// Feeds arbitrary bytes to ParseJson5. Beyond the sanitizers it checks that
// every failure is an EBADMSG error of one of the two message shapes, and
// that every accepted value writes out as JSON (valid UTF-8 throughout) that
// reads back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json5.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "json5_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = velk::ParseJson5(text);
  if (!result.ok()) {
    const std::string message = result.error().message();
    if (!result.error().Is(EBADMSG)) Die("error kind", message);
    if (message != "unexpected end of JSON input" && message.rfind("json5: line ", 0) != 0) {
      Die("error message", message);
    }
    return 0;
  }
  // dump() throws on invalid UTF-8, which would end the run as a crash.
  const std::string dumped = result->dump();
  auto again = velk::ParseJson5(dumped);
  if (!again.ok()) Die("written value does not read back", again.error().message());
  if (again->dump() != dumped) Die("value changed on reading back", dumped);
  return 0;
}
