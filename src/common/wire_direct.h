// Direct decoding for the wire codec: JSON text read straight into a record,
// token by token, without the document tree in between. Decode<T> tries it
// first and falls back to the tree (ParseJson, then FromJson) whenever it
// answers false, so it only has to be right when it answers true.
//
// It answers true only when the tree would give the very same record:
//  - every member fills at most one field, and every field is filled by at
//    most one member (a second member for the same field, by exact name or
//    without regard to case, goes to the tree, which decides which one wins);
//  - a record whose own names are equal without regard to case always goes
//    to the tree;
//  - any value it is not sure of (see JsonScanner) and every error go to the
//    tree, which words the error.
//
// Thread rules: pure functions on values; nothing shared but a per-type
// constant computed once.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_scan.h"
#include "common/wire.h"

namespace velk::wire_internal {

// The record's member names, in declared order.
template <class T>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... field) {
      return std::array<std::string_view, sizeof...(field)>{std::string_view(field.name)...};
    },
    T::kWireFields);

// True when two of the record's member names are equal without regard to
// case: one JSON member may then fill both fields.
template <class T>
bool HasCaseTwins() {
  static const bool twins = [] {
    const auto& names = kFieldNames<T>;
    for (size_t i = 0; i < names.size(); ++i) {
      for (size_t j = i + 1; j < names.size(); ++j) {
        if (EqualFoldAscii(names[i], names[j])) return true;
      }
    }
    return false;
  }();
  return twins;
}

// The index of the field `key` fills: the field of that exact name, else the
// one whose name matches without regard to case; the field count for none.
// Members mostly come in declared order, so the field after the previous
// member's (`guess`) is tried first.
template <class T>
size_t FieldIndex(std::string_view key, size_t guess) {
  const auto& names = kFieldNames<T>;
  if (guess < names.size() && names[guess] == key) return guess;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFoldAscii(names[i], key)) return i;
  }
  return names.size();
}

template <class T>
bool ReadDirect(JsonScanner& s, T& out, int depth, std::string& scratch);

// Reads the value of the record's field number `I`.
template <class T, size_t I>
bool ReadDirectFieldAt(JsonScanner& s, T& out, int depth, std::string& scratch) {
  constexpr auto member = std::get<I>(T::kWireFields).member;
  return ReadDirect(s, out.*member, depth, scratch);
}

// One reader per field, indexed like kFieldNames, so a member's value goes
// to its field in one step.
template <class T>
using FieldReader = bool (*)(JsonScanner&, T&, int, std::string&);
template <class T, size_t... I>
constexpr std::array<FieldReader<T>, sizeof...(I)> MakeFieldReaders(std::index_sequence<I...>) {
  return {&ReadDirectFieldAt<T, I>...};
}
template <class T>
inline constexpr auto kFieldReaders =
    MakeFieldReaders<T>(std::make_index_sequence<std::tuple_size_v<decltype(T::kWireFields)>>());

template <class T>
bool ReadDirectField(JsonScanner& s, T& out, size_t index, int depth, std::string& scratch) {
  return kFieldReaders<T>[index](s, out, depth, scratch);
}

template <class T>
bool ReadDirectRecord(JsonScanner& s, T& out, int depth, std::string& scratch) {
  constexpr size_t kFields = std::tuple_size_v<decltype(T::kWireFields)>;
  if (depth + 1 > kMaxScanDepth || HasCaseTwins<T>() || !s.Take('{')) return false;
  if (s.Peek() == '}') return s.Take('}');
  std::array<bool, kFields> filled{};
  size_t guess = 0;
  for (bool more = true; more;) {
    // The expected name, written plainly, is taken where it lies; any other
    // name is decoded and looked up.
    size_t index = guess;
    if (guess >= kFields || !s.TakeName(kFieldNames<T>[guess])) {
      if (!s.ReadString(scratch)) return false;
      index = FieldIndex<T>(scratch, guess);
    }
    if (!s.Take(':')) return false;
    guess = index + 1;
    if (index == kFields) {
      if (!s.SkipValue(depth + 1)) return false;
    } else {
      if (filled[index]) return false;
      filled[index] = true;
      if (!ReadDirectField(s, out, index, depth + 1, scratch)) return false;
    }
    if (!s.NextInList('}', more)) return false;
  }
  return true;
}

template <class T>
bool ReadDirect(JsonScanner& s, T& out, int depth, std::string& scratch) {
  if (s.TakeNull()) return true;  // null is the absent value: the field stays as it is
  if constexpr (WireRecord<T>) {
    return ReadDirectRecord(s, out, depth, scratch);
  } else if constexpr (IsVector<T>::value) {
    if (depth + 1 > kMaxScanDepth || !s.Take('[')) return false;
    out.clear();
    if (s.Peek() == ']') return s.Take(']');
    for (bool more = true; more;) {
      if (!ReadDirect(s, out.emplace_back(), depth + 1, scratch) || !s.NextInList(']', more))
        return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    // Raw values are rare and small (a command's payload): the tree parser
    // reads just their text.
    std::string_view span;
    if (!s.SkipValue(depth, &span)) return false;
    Result<nlohmann::ordered_json> value = ParseJson(span);
    if (!value) return false;
    out = std::move(*value);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return s.ReadString(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return s.ReadBool(out);
  } else if constexpr (kIsInteger<T>) {
    int64_t value = 0;
    if (!s.ReadInteger(value)) return false;
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
      return false;
    out = static_cast<T>(value);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return s.ReadDouble(out);
  } else if constexpr (std::is_same_v<T, Time>) {
    // Times are plain text as a rule, parsed where they lie.
    std::string_view text;
    if (!s.ReadPlainString(text)) {
      if (!s.ReadString(scratch)) return false;
      text = scratch;
    }
    Result<Time> t = ParseRfc3339(text);
    if (!t) return false;
    out = *t;
    return true;
  } else {
    static_assert(!sizeof(T), "type is not a wire type");
  }
}

// Fills `out` (a fresh value) from `text`; false when the tree must decide.
template <class T>
bool DecodeDirect(std::string_view text, T& out) {
  JsonScanner scanner(text);
  std::string scratch;
  return ReadDirect(scanner, out, 0, scratch) && scanner.AtEnd();
}

// DecodeDirect of the object at the start of `text`, whatever follows it:
// `used` receives the object's length, so that DecodeDirect of just those
// bytes gives the same answer. False (the object's end not found among
// them, or the tree must decide) says nothing about where it ends.
template <class T>
bool DecodeDirectObject(std::string_view text, T& out, size_t& used) {
  static_assert(WireRecord<T>);
  if (text.empty() || text.front() != '{') return false;
  JsonScanner scanner(text);
  std::string scratch;
  if (!ReadDirect(scanner, out, 0, scratch)) return false;
  used = scanner.Consumed();
  return true;
}

}  // namespace velk::wire_internal
