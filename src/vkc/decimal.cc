#include "vkc/decimal.h"

#include <limits>
#include <string>

namespace velk::vkc {

Result<int64_t> parseInt64(std::string_view text) {
  auto fail = [&](int kind, const char* why) {
    return Error(kind, "parsing \"" + std::string(text) + "\": " + why);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(EINVAL, "invalid syntax");
  // Accumulate the magnitude as unsigned so that the most negative value,
  // whose magnitude is one more than the largest positive one, fits.
  const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(EINVAL, "invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (limit - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return fail(ERANGE, "value out of range");
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

}  // namespace velk::vkc
