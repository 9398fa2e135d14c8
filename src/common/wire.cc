#include "common/wire.h"

#include <cerrno>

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

Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
  using Json = nlohmann::ordered_json;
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
    value = Json::parse(text.data(), text.data() + text.size(), limit_depth);
  } catch (const Json::parse_error& e) {
    // nlohmann reports the byte after the last one read; one past the end
    // means the text ran out in the middle of a value.
    if (e.byte > text.size()) return Error(EBADMSG, "unexpected end of JSON input");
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
