#include "common/wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/json5.h"

namespace velk {
namespace wire_internal {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string WantGot(std::string_view want, std::string_view type, std::string_view number) {
  std::string out = "want ";
  out += want;
  out += ", got ";
  out += type;
  if (!number.empty()) {
    out += ' ';
    out += number;
  }
  return out;
}

void PrependPath(Failure& f, std::string_view step) {
  if (!f.path.empty() && f.path.front() != '[') f.path.insert(0, ".");
  f.path.insert(0, step);
}

Error ToError(const Failure& f) {
  if (f.path.empty()) return Error(EINVAL, "json: " + f.what);
  return Error(EINVAL, "json: member \"" + f.path + "\": " + f.what);
}

}  // namespace wire_internal

namespace {

// The deepest nesting of objects and arrays in `text`, counting brackets
// outside strings: exact for valid JSON. Other text fails to parse anyway,
// with the same error whichever parser reads it.
int NestingDepth(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  int depth = 0;
  int deepest = 0;
  for (const char* p = begin; p < end; ++p) {
    switch (*p) {
      case '"':
        // To the closing quote: the next one not escaped by an odd run of
        // backslashes. Texts are most of a reply, so memchr skips them.
        for (const char* start = p + 1;;) {
          p = static_cast<const char*>(std::memchr(p + 1, '"', static_cast<size_t>(end - p - 1)));
          if (p == nullptr) return deepest;
          const char* q = p;
          while (q > start && q[-1] == '\\') --q;
          if ((p - q) % 2 == 0) break;
        }
        break;
      case '{':
      case '[':
        deepest = std::max(deepest, ++depth);
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
  using Json = nlohmann::ordered_json;
  // nlohmann's parser with a callback walks the enclosing array or object
  // each time an object inside it ends, looking for a discarded value:
  // quadratic in the length of a list of objects, and most of the time of
  // decoding a queue of 10,000 jobs. So the callback that bounds the depth
  // is used only for text nested deep enough to need it; below the bound
  // both parsers give the same value or the same error.
  const bool may_be_too_deep = NestingDepth(text) > kMaxJsonDepth;
  bool too_deep = false;
  // Discarding what lies below the limit keeps the parse itself cheap; the
  // value is refused afterwards.
  Json::parser_callback_t limit_depth = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if (depth >= kMaxJsonDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json value;
  try {
    value = may_be_too_deep ? Json::parse(text.data(), text.data() + text.size(), limit_depth)
                            : Json::parse(text.data(), text.data() + text.size());
  } catch (const Json::parse_error& e) {
    // nlohmann reports the byte after the last one read; one past the end
    // means the text ran out in the middle of a value.
    if (e.byte > text.size()) return EndOfJsonInput();
    std::string what = e.what();
    if (size_t start = what.find("] "); start != std::string::npos) what.erase(0, start + 2);
    return Error(EBADMSG, "invalid JSON: " + what);
  } catch (const Json::exception& e) {
    return Error(EBADMSG, std::string("invalid JSON: ") + e.what());
  }
  if (too_deep) {
    return Error(EBADMSG, "invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth));
  }
  return value;
}

}  // namespace velk
