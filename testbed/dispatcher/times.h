// Times as the dispatcher stand-in writes them into queue items and its
// request log: RFC 3339 text that keeps its zone offset.
//
// The queue keeps times as text, so a time handed in with an offset (an
// estimate from a simulator stand-in) goes out again exactly as it came.
// Pure functions; safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velk::standin {

// The time that an absent nullable time and a zero queue item carry.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// "2024-10-21T16:21:39.5-07:00" for `unix_seconds` and `nanos` seen from a
// zone `offset_seconds` east of UTC: fractional seconds with up to nine
// digits, trailing zeros dropped (and the point with them), "Z" for a zero
// offset. Offsets are written to the minute.
std::string FormatRfc3339(int64_t unix_seconds, int nanos, int offset_seconds);

// `when` in the process's local zone (TZ).
std::string FormatRfc3339Local(std::chrono::system_clock::time_point when);

// True when `text` is an RFC 3339 date-time: date, "T", time of day with an
// optional fraction of 1 to 9 digits, then "Z" or a signed hh:mm offset,
// each field within its calendar range.
bool IsRfc3339(std::string_view text);

// Where the queue reads "now" from. Tests hand in a fixed clock.
using Clock = std::function<std::string()>;
// The real clock: FormatRfc3339Local(now).
std::string LocalNow();

}  // namespace velk::standin
