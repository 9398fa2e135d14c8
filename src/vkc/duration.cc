/*
 * Writes nanosecond spans as text, picking the unit by size and printing fractions through
 * fixedPoint, and computes the span between two timestamps, saturating instead of overflowing.
 */
#include "vkc/duration.h"

#include <limits>

namespace velk::vkc {
namespace {

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;

// `value` written as a number with `decimals` of its digits after the
// decimal point, trailing zeros (and a point left alone) dropped.
std::string fixedPoint(uint64_t value, int decimals) {
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // Zeros lost by to_string are put back before trimming: 1005000 with six decimals has frac 5000,
  // padded to "005000" and trimmed to "005", giving "1.005".
  digits.insert(0, static_cast<size_t>(decimals) - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return out + "." + digits;
}

}  // namespace

std::string formatDuration(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  // The magnitude as unsigned, so the most negative span has one too.
  uint64_t u = static_cast<uint64_t>(nanoseconds);
  std::string sign;
  if (nanoseconds < 0) {
    sign = "-";
    u = 0 - u;
  }
  if (u < kSecond) {
    if (u < kMicro) return sign + std::to_string(u) + "ns";
    if (u < kMilli) return sign + fixedPoint(u, 3) + "µs";
    return sign + fixedPoint(u, 6) + "ms";
  }
  uint64_t total_seconds = u / kSecond;
  // For 26h3m4.25s, total_seconds is 93784; 4 seconds plus the 0.25 s remainder gives "4.25s".
  // Then 93784/60%60 is 3 minutes and 93784/3600 is 26 hours, which are not wrapped into days.
  std::string seconds = fixedPoint((total_seconds % 60) * kSecond + u % kSecond, 9) + "s";
  uint64_t minutes = total_seconds / 60 % 60;
  uint64_t hours = total_seconds / 3600;
  if (hours > 0)
    return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + seconds;
}

int64_t spanNanoseconds(int64_t start_sec, int64_t start_nsec, int64_t end_sec, int64_t end_nsec) {
  using Limits = std::numeric_limits<int64_t>;
  int64_t seconds = 0;
  int64_t span = 0;
  if (__builtin_sub_overflow(end_sec, start_sec, &seconds) ||
      __builtin_mul_overflow(seconds, static_cast<int64_t>(kSecond), &span) ||
      __builtin_add_overflow(span, end_nsec - start_nsec, &span)) {
    // The direction of the whole-second difference picks which limit is returned.
    return end_sec < start_sec ? Limits::min() : Limits::max();
  }
  return span;
}

}  // namespace velk::vkc
