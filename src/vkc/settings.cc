#include "vkc/settings.h"

#include <strings.h>

#include <string>

namespace velk::vkc {
namespace {

struct Field {
  const char* name;
  std::string App::*member;
};

constexpr Field kFields[] = {
    {"DispatcherURL", &App::DispatcherURL},
    {"DispatcherHost", &App::DispatcherHost},
    {"VexdURL", &App::VexdURL},
};

const Field* findField(const std::string& key) {
  for (const Field& f : kFields)
    if (key == f.name) return &f;
  for (const Field& f : kFields)
    if (::strcasecmp(key.c_str(), f.name) == 0) return &f;
  return nullptr;
}

}  // namespace

Error decodeSettings(const nlohmann::ordered_json& doc, App& app) {
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Error(EINVAL, std::string("cannot decode a JSON ") + doc.type_name() + " as settings");
  for (const auto& [key, value] : doc.items()) {
    const Field* field = findField(key);
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string())
      return Error(EINVAL, std::string("member ") + field->name + ": cannot decode a JSON " +
                               value.type_name() + " as a string");
    app.*(field->member) = value.get<std::string>();
  }
  return {};
}

}  // namespace velk::vkc
