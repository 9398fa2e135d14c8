// A small, tolerant JSON5 reader for the stand-ins' job configurations.
//
// It accepts the JSON5 that job files are written in: // and /* */
// comments, unquoted member names (letters, digits, _ and $), single-quoted
// strings and trailing commas in objects and arrays. Hexadecimal numbers,
// Infinity, NaN, leading "+" and multi-line strings are not supported; such
// input fails to parse. Plain values, no shared state.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/error.h"

namespace velk::standin {

// The document `text`, or EBADMSG naming what could not be read.
Result<nlohmann::json> ParseJson5Lite(std::string_view text);

// The member `name` of `object`: an exact match first, then one that
// differs only in letter case; nullptr when there is none or `object` is not
// an object.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

}  // namespace velk::standin
