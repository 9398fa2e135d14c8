#include "vkc/job_commands.h"

#include <tuple>

#include "common/wire.h"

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

// Data travels as base64 text; the codec reads it as text first.
struct ConfigRecord {
  std::string SimulationName;
  std::string Username;
  std::string Data;
  static constexpr auto kWireFields = std::make_tuple(
      WireField{"SimulationName", &ConfigRecord::SimulationName},
      WireField{"Username", &ConfigRecord::Username}, WireField{"Data", &ConfigRecord::Data});
};

}  // namespace

JobFileKind classifyJobFile(std::string_view path) {
  if (endsWith(path, ".gz")) return JobFileKind::kPackage;
  if (endsWith(path, ".json5")) return JobFileKind::kSimulationFile;
  return JobFileKind::kInvalid;
}

Result<Config> decodeSimulationConfig(const nlohmann::ordered_json& doc) {
  ConfigRecord record;
  Error err = FromJson(doc, record);
  if (!err.ok()) return err;
  Result<std::string> data = decodeBase64(record.Data);
  if (!data) return data.error().Wrap("json: member \"Data\"");
  return Config{std::move(record.SimulationName), std::move(record.Username), std::move(*data)};
}

}  // namespace velk::vkc
