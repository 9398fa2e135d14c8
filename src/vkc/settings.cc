#include "vkc/settings.h"

#include <string>
#include <tuple>
#include <vector>

#include "common/wire.h"

namespace velk::vkc {
namespace {

// The members of `App` that the settings file can set.
struct SettingsRecord {
  std::string DispatcherURL;
  std::string DispatcherHost;
  std::string VexdURL;
  std::vector<std::string> Workers;

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"DispatcherURL", &SettingsRecord::DispatcherURL},
                      WireField{"DispatcherHost", &SettingsRecord::DispatcherHost},
                      WireField{"VexdURL", &SettingsRecord::VexdURL},
                      WireField{"Workers", &SettingsRecord::Workers});
};

}  // namespace

Error decodeSettings(const nlohmann::ordered_json& doc, App& app) {
  // Starting from the current values lets absent and null members keep them.
  SettingsRecord settings{app.DispatcherURL, app.DispatcherHost, app.VexdURL, app.Workers};
  Error err = FromJson(doc, settings);
  if (!err.ok()) return err;
  app.DispatcherURL = settings.DispatcherURL;
  app.DispatcherHost = settings.DispatcherHost;
  app.VexdURL = settings.VexdURL;
  app.Workers = std::move(settings.Workers);
  return {};
}

}  // namespace velk::vkc
