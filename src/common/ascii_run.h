// Whole-text checks for ASCII, eight bytes at a time: long listings are
// mostly plain ASCII, and these checks decide whether a text can take the
// short way (copied as it is) or must be looked at character by character.
//
// The block tests are the classic bit tricks: each says whether some byte of
// a 64-bit word is below a bound, equal to a value or has its top bit set. A
// borrow can mark a byte wrongly only above a byte that truly matches, so
// "some byte matches" is always answered right, which is all these ask.
//
// Thread rules: pure functions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velk {
namespace ascii_run_internal {

inline constexpr uint64_t kOnes = 0x0101010101010101;
inline constexpr uint64_t kHighBits = 0x8080808080808080;

// The high bit of some byte is set when that byte (or one above a byte that
// is) is below `bound` (at most 0x80).
constexpr uint64_t BytesBelow(uint64_t w, unsigned char bound) { return (w - kOnes * bound) & ~w; }
constexpr uint64_t BytesEqual(uint64_t w, unsigned char value) {
  return BytesBelow(w ^ (kOnes * value), 1);
}
// Bytes at or above 0x7F (DEL and everything not ASCII).
constexpr uint64_t BytesFromDel(uint64_t w) { return (w + kOnes) | w; }

// The first byte from `p` on that `stops` marks, or `end`. The lowest byte
// a block test marks is always one that truly matches (a wrong mark can
// only stand above a right one), and blocks are read little-endian, so that
// byte is the first in the text. The last bytes are padded with blanks,
// which no test stops at.
template <class Stops>
const char* FirstStop(const char* p, const char* const end, Stops stops) {
  static_assert(std::endian::native == std::endian::little);
  for (uint64_t block = 0; end - p >= 8; p += 8) {
    std::memcpy(&block, p, 8);
    if (const uint64_t marks = stops(block) & kHighBits; marks != 0) {
      return p + std::countr_zero(marks) / 8;
    }
  }
  if (p == end) return end;
  uint64_t block = kOnes * ' ';
  std::memcpy(&block, p, static_cast<size_t>(end - p));
  const uint64_t marks = stops(block) & kHighBits;
  return marks != 0 ? p + std::countr_zero(marks) / 8 : end;
}

// True when `stops` marks no byte of `text`.
template <class Stops>
bool NoByteStops(std::string_view text, Stops stops) {
  const char* const end = text.data() + text.size();
  return FirstStop(text.data(), end, stops) == end;
}

}  // namespace ascii_run_internal

// Every byte is ASCII (below 0x80).
inline bool IsAscii(std::string_view text) {
  return ascii_run_internal::NoByteStops(text, [](uint64_t w) { return w; });
}

// Every byte is printable ASCII (0x20 to 0x7E).
inline bool IsPrintableAscii(std::string_view text) {
  using namespace ascii_run_internal;
  return NoByteStops(text, [](uint64_t w) { return BytesBelow(w, 0x20) | BytesFromDel(w); });
}

// Every byte is printable ASCII other than the quote and the backslash: text
// that stands in a JSON string as it is.
inline bool IsPlainJsonAscii(std::string_view text) {
  using namespace ascii_run_internal;
  return NoByteStops(text, [](uint64_t w) {
    return BytesBelow(w, 0x20) | BytesFromDel(w) | BytesEqual(w, '"') | BytesEqual(w, '\\');
  });
}

}  // namespace velk
