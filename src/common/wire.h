// The wire codec: one generic JSON encoder and decoder for every record that
// crosses a process boundary (dispatcher commands and replies, queue items,
// the daemon's status).
//
// A record declares its members once, in wire order, as a static tuple:
//
//   struct CmdSetPriority {
//     int64_t SID = 0;
//     int64_t Priority = 0;
//     static constexpr auto kWireFields = std::make_tuple(
//         WireField{"SID", &CmdSetPriority::SID},
//         WireField{"Priority", &CmdSetPriority::Priority});
//   };
//
// Member types the codec knows: std::string, int64_t, int, bool, double, Time
// (RFC 3339 text that keeps its zone offset), nlohmann::ordered_json (a raw
// JSON value, embedded as it is), std::vector of any of these, and other
// records (objects).
//
// Writing: every member is always written, under its declared name and in
// declared order; an empty vector is written [], a raw value that was never
// set is written null.
//
// Reading: a JSON member fills the field of the same name, or else the first
// member whose name matches without regard to ASCII letter case; members with
// no field are ignored; a field without a member, or whose member is JSON
// null, keeps its value (zero in a fresh record). A member of the wrong JSON
// type, a number with a fraction or out of range for an integer field, or a
// time string that does not parse is an error of kind EINVAL naming the member
// by its path ("json: member \"Data[2].SID\": want an integer, got string").
//
// Thread rules: pure functions on values; nothing shared.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/rfc3339.h"

namespace velk {

// One member of a wire record: its JSON name and the field that holds it.
template <class Record, class Member>
struct WireField {
  const char* name;
  Member Record::*member;
};
template <class Record, class Member>
WireField(const char*, Member Record::*) -> WireField<Record, Member>;

// A record is any type that lists its members in kWireFields.
template <class T>
concept WireRecord = requires {
  T::kWireFields;
};

// The JSON value of `value` (a record, a vector or a single value).
template <class T>
nlohmann::ordered_json ToJson(const T& value);

// Compact JSON text of `value`. Invalid UTF-8 in strings is replaced by
// U+FFFD rather than failing, because names on Linux are arbitrary bytes.
template <class T>
std::string Encode(const T& value) {
  return ToJson(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Fills `out` from the JSON value `j` by the reading rules above; `j` may be
// a nlohmann::json or a nlohmann::ordered_json. On error `out` may be partly
// filled.
template <class T, class J>
Error FromJson(const J& j, T& out);

// Parses one JSON value with nothing but white space after it. Errors have
// kind EBADMSG: empty or cut-off input reads exactly "unexpected end of JSON
// input"; other syntax errors and trailing text say where and what; values
// nested deeper than kMaxJsonDepth are refused so that no later walk over the
// value can exhaust the stack.
inline constexpr int kMaxJsonDepth = 1000;
Result<nlohmann::ordered_json> ParseJson(std::string_view text);

// A fresh T from `text`: the same record, or the same error, as ParseJson
// followed by FromJson, read without building the tree where it can be.
template <class T>
Result<T> Decode(std::string_view text);

// ---------------------------------------------------------------------------
// Implementation.

namespace wire_internal {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
constexpr bool kIsInteger = std::is_same_v<T, int64_t> || std::is_same_v<T, int>;

// Where a decoding failure happened and what it was; the path grows as the
// failure passes back out through vectors and records.
struct Failure {
  std::string path;
  std::string what;
};

bool EqualFoldAscii(std::string_view a, std::string_view b);
// "want <want>, got <type>", followed by the number's text when there is one.
std::string WantGot(std::string_view want, std::string_view type, std::string_view number);
void PrependPath(Failure& f, std::string_view step);  // step: "Name" or "[3]"
Error ToError(const Failure& f);

template <class J>
std::string WantGot(std::string_view want, const J& got) {
  return WantGot(want, got.type_name(), got.is_number() ? got.dump() : std::string());
}

template <class J>
const J* FindMember(const J& object, const char* name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &it.value();
  }
  return nullptr;
}

template <class Int, class J>
bool ReadInteger(const J& j, Int& out, Failure& f) {
  constexpr int64_t kMin = std::numeric_limits<Int>::min();
  constexpr int64_t kMax = std::numeric_limits<Int>::max();
  if (j.is_number_unsigned()) {
    const uint64_t u = j.template get<uint64_t>();
    if (u > static_cast<uint64_t>(kMax)) {
      f.what = "number " + j.dump() + " out of range for an integer field";
      return false;
    }
    out = static_cast<Int>(u);
    return true;
  }
  if (j.is_number_integer()) {
    const int64_t v = j.template get<int64_t>();
    if (v < kMin || v > kMax) {
      f.what = "number " + j.dump() + " out of range for an integer field";
      return false;
    }
    out = static_cast<Int>(v);
    return true;
  }
  f.what = WantGot("an integer", j);
  return false;
}

template <class T, class J>
bool Read(const J& j, T& out, Failure& f) {
  if (j.is_null()) return true;  // null is the absent value: the field stays as it is
  if constexpr (WireRecord<T>) {
    if (!j.is_object()) {
      f.what = WantGot("an object", j);
      return false;
    }
    return std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& fd) {
            const J* member = FindMember(j, fd.name);
            if (member == nullptr || Read(*member, out.*(fd.member), f)) return true;
            PrependPath(f, fd.name);
            return false;
          };
          return (one(field) && ...);
        },
        T::kWireFields);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) {
      f.what = WantGot("an array", j);
      return false;
    }
    out.clear();
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (!Read(j[i], out[i], f)) {
        PrependPath(f, "[" + std::to_string(i) + "]");
        return false;
      }
    }
    return true;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    out = nlohmann::ordered_json(j);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) {
      f.what = WantGot("a string", j);
      return false;
    }
    out = j.template get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) {
      f.what = WantGot("a boolean", j);
      return false;
    }
    out = j.template get<bool>();
    return true;
  } else if constexpr (kIsInteger<T>) {
    return ReadInteger(j, out, f);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) {
      f.what = WantGot("a number", j);
      return false;
    }
    out = j.template get<double>();
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!j.is_string()) {
      f.what = WantGot("an RFC 3339 time string", j);
      return false;
    }
    Result<Time> t = ParseRfc3339(j.template get_ref<const std::string&>());
    if (!t) {
      f.what = t.error().message();
      return false;
    }
    out = *t;
    return true;
  } else {
    static_assert(!sizeof(T), "type is not a wire type");
  }
}

}  // namespace wire_internal

template <class T>
nlohmann::ordered_json ToJson(const T& value) {
  using Json = nlohmann::ordered_json;
  if constexpr (WireRecord<T>) {
    Json object = Json::object();
    std::apply(
        [&](const auto&... field) { ((object[field.name] = ToJson(value.*(field.member))), ...); },
        T::kWireFields);
    return object;
  } else if constexpr (wire_internal::IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& element : value) array.push_back(ToJson(element));
    return array;
  } else if constexpr (std::is_same_v<T, Time>) {
    return FormatRfc3339(value);
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, bool> || wire_internal::kIsInteger<T> ||
                       std::is_same_v<T, double>) {
    return Json(value);
  } else {
    static_assert(!sizeof(T), "type is not a wire type");
  }
}

template <class T, class J>
Error FromJson(const J& j, T& out) {
  static_assert(std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>);
  wire_internal::Failure failure;
  try {
    if (wire_internal::Read(j, out, failure)) return {};
  } catch (const nlohmann::json::exception& e) {
    // The type checks above keep nlohmann from throwing; this is a safety net.
    failure.what = e.what();
  }
  return wire_internal::ToError(failure);
}

namespace wire_internal {
template <class T>
bool DecodeDirect(std::string_view text, T& out);  // wire_direct.h
}  // namespace wire_internal

template <class T>
Result<T> Decode(std::string_view text) {
  // Most text is read straight into the record; what the direct reader is
  // not sure of, errors included, is read again through the tree, whose
  // rules and error texts are the codec's own.
  T out{};
  if (wire_internal::DecodeDirect(text, out)) return out;
  Result<nlohmann::ordered_json> j = ParseJson(text);
  if (!j) return j.error();
  out = T{};
  if (Error e = FromJson(*j, out); !e.ok()) return e;
  return out;
}

}  // namespace velk

#include "common/wire_direct.h"
