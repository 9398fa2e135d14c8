// Duration text: how the client writes a span of time (the daemon's uptime).
//
// The largest unit comes first: hours "h", minutes "m", seconds "s", leading
// zero units left out (59s, 1h30m0s); seconds keep up to nine decimals with
// trailing zeros dropped (26h3m4.25s). A span under one second is written in
// "ms", "µs" or "ns" (1.5ms); zero is "0s"; a negative span starts with "-".
#pragma once

#include <cstdint>
#include <string>

namespace velk::vkc {

// The text of a span of `nanoseconds`.
std::string formatDuration(int64_t nanoseconds);

// The span from the instant `start_sec` + `start_nsec` to `end_sec` +
// `end_nsec` (seconds since the epoch and nanoseconds 0-999999999) in
// nanoseconds, held at the int64 limits when it does not fit (about 292 years
// either way), as a daemon that reports the zero time would need.
int64_t spanNanoseconds(int64_t start_sec, int64_t start_nsec, int64_t end_sec, int64_t end_nsec);

}  // namespace velk::vkc
