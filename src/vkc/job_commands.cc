#include "vkc/job_commands.h"

#include <strings.h>

namespace velk::vkc {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks inside are skipped, as files
// that wrap long data carry them.
Result<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  auto bad = [](size_t at) {
    return Error(EINVAL, "illegal base64 data at input byte " + std::to_string(at));
  };
  if (clean.size() % 4 != 0) return bad(clean.size() / 4 * 4);
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=' && i + 4 == clean.size() && j >= 2) {
        if (j == 2 && clean[i + 3] != '=') return bad(i + 3);
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0 || (v[j] = base64Value(c)) < 0) return bad(i + j);
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

JobFileKind classifyJobFile(std::string_view path) {
  if (endsWith(path, ".gz")) return JobFileKind::kPackage;
  if (endsWith(path, ".json5")) return JobFileKind::kSimulationFile;
  return JobFileKind::kInvalid;
}

Result<Config> decodeSimulationConfig(const nlohmann::ordered_json& doc) {
  Config config;
  if (doc.is_null()) return config;
  if (!doc.is_object())
    return Error(EINVAL,
                 std::string("cannot decode a JSON ") + doc.type_name() + " as a simulation file");
  static constexpr const char* kNames[] = {"SimulationName", "Username", "Data"};
  for (const auto& [key, value] : doc.items()) {
    int field = -1;
    for (int i = 0; i < 3 && field < 0; ++i)
      if (key == kNames[i]) field = i;
    for (int i = 0; i < 3 && field < 0; ++i)
      if (::strcasecmp(key.c_str(), kNames[i]) == 0) field = i;
    if (field < 0 || value.is_null()) continue;
    if (!value.is_string())
      return Error(EINVAL, std::string("member ") + kNames[field] + ": cannot decode a JSON " +
                               value.type_name() + " as a string");
    const std::string& text = value.get_ref<const std::string&>();
    if (field == 0) config.SimulationName = text;
    if (field == 1) config.Username = text;
    if (field == 2) {
      Result<std::string> data = decodeBase64(text);
      if (!data) return data.error().Wrap("member Data");
      config.Data = std::move(*data);
    }
  }
  return config;
}

}  // namespace velk::vkc
