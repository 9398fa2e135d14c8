// Date texts of the client's displays, from a broken-down time (already in
// the zone it is to be shown in).
#pragma once

#include <string>

#include "common/rfc3339.h"

namespace velk::vkc {

// Status view form, always 20 characters: "Oct 05, 2024 03:07pm" (day with a
// leading zero, 12-hour clock, lower-case am/pm).
std::string statusViewDate(const CivilTime& t);

// Queue listing form, at most 20 characters: "Oct 5, 2024 03:07pm" (day
// without a leading zero).
std::string listingDate(const CivilTime& t);

// "2024-10-21 16:21:40": the daemon status form, 24-hour clock.
std::string isoDateTime(const CivilTime& t);

}  // namespace velk::vkc
