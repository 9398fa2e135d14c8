// Reading and writing the JSON of the dispatcher's wire records.
//
// Members are matched the way the peers match them: by exact name first,
// then without regard to ASCII letter case; members with other names are
// ignored; a missing member or a JSON null leaves the field as it was (zero);
// a member of the wrong JSON type is an error of kind EINVAL whose message
// names the member. Written JSON is compact, members in the order they were
// added (ordered_json), invalid UTF-8 replaced rather than thrown on.
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velk::standin {

using Json = nlohmann::ordered_json;

// Parses one JSON text. Empty input fails with "unexpected end of JSON
// input"; other failures carry the parser's description. Kind EINVAL.
Result<Json> ParseJson(std::string_view text);

// Compact JSON text; never throws.
std::string DumpJson(const Json& value);

// The member of `object` called `name` (exact, else case-insensitive), or
// nullptr when `object` is not an object or has no such member.
const Json* FindMember(const Json& object, std::string_view name);

// Field readers (see above). An integer must be a JSON integer within the
// signed 64-bit range; a fraction or exponent form is the wrong type.
Error ReadInt64(const Json& object, std::string_view name, int64_t* out);
Error ReadString(const Json& object, std::string_view name, std::string* out);
Error ReadBool(const Json& object, std::string_view name, bool* out);

}  // namespace velk::standin
