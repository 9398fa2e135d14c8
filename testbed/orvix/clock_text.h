// Time texts that the stand-ins put on the wire.
#pragma once

#include <chrono>
#include <string>

namespace velk::standin {

// RFC 3339 to the second in the local zone, with its offset
// ("2024-10-21T16:21:40+02:00"; "Z" for UTC).
std::string Rfc3339Local(std::chrono::system_clock::time_point when);

// A duration in whole seconds as "1h2m3s", "4m0s" or "5s".
std::string DurationText(std::chrono::seconds d);

}  // namespace velk::standin
