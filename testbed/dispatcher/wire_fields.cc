/*
 * Decodes JSON text and reads typed members out of the dispatcher's wire records. ParseJson turns
 * text into an ordered_json value, and DumpJson writes one back compactly. FindMember finds a
 * member by exact name, then by an ASCII case-insensitive scan. The three Read functions build on
 * FindMember: they leave the output as it was for a missing or null member, and turn a wrong JSON
 * type into an EINVAL error through WrongType.
 */
#include "dispatcher/wire_fields.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

namespace velk::standin {

Result<Json> ParseJson(std::string_view text) {
  // Empty or all-blank text is refused here, before the parser sees it, so its message is always
  // the same fixed text.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error(EINVAL, "unexpected end of JSON input");
  }
  // nlohmann reports failures by exception only when asked for a reason; it
  // stops here.
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error(EINVAL, e.what());
  }
}

std::string DumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Folding compares byte by byte with tolower under the default C locale, so only ASCII letters
// match across case: "Id" equals "ID".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Error WrongType(std::string_view name, std::string_view want, const Json& got) {
  // A float is shown by its value so the message points at the fraction: 1.5 reads "got the number
  // 1.5", while a string reads "got string".
  std::string what = got.is_number_float() ? "the number " + DumpJson(got) : got.type_name();
  return Error(EINVAL, fmt::format("member \"{}\": want {}, got {}", name, want, what));
}

}  // namespace

const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(name));
  if (exact != object.end()) return &*exact;
  // ordered_json keeps members in document order, so when several keys differ only in case, the
  // first one written wins.
  for (const auto& member : object.items()) {
    if (EqualFold(member.key(), name)) return &member.value();
  }
  return nullptr;
}

Error ReadInt64(const Json& object, std::string_view name, int64_t* out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  // nlohmann stores non-negative integers as unsigned and also counts them as integers, so this
  // test must come first. 9223372036854775808 then fails with ERANGE instead of wrapping to a
  // negative value.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(ERANGE,
                   fmt::format("member \"{}\": {} does not fit a signed 64-bit integer", name, u));
    }
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return {};
  }
  return WrongType(name, "an integer", *v);
}

Error ReadString(const Json& object, std::string_view name, std::string* out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return WrongType(name, "a string", *v);
  *out = v->get<std::string>();
  return {};
}

Error ReadBool(const Json& object, std::string_view name, bool* out) {
  const Json* v = FindMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return WrongType(name, "true or false", *v);
  *out = v->get<bool>();
  return {};
}

}  // namespace velk::standin
