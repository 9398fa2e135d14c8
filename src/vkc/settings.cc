#include "vkc/settings.h"

#include <string>
#include <tuple>

#include "common/wire.h"

namespace velk::vkc {
namespace {

// The members of `App` that the settings file can set.
struct SettingsRecord {
  std::string DispatcherURL;
  std::string DispatcherHost;
  std::string VexdURL;

  static constexpr auto kWireFields =
      std::make_tuple(WireField{"DispatcherURL", &SettingsRecord::DispatcherURL},
                      WireField{"DispatcherHost", &SettingsRecord::DispatcherHost},
                      WireField{"VexdURL", &SettingsRecord::VexdURL});
};

}  // namespace

Error decodeSettings(const nlohmann::ordered_json& doc, App& app) {
  // Starting from the current values lets absent and null members keep them.
  SettingsRecord settings{app.DispatcherURL, app.DispatcherHost, app.VexdURL};
  Error err = FromJson(doc, settings);
  if (!err.ok()) return err;
  app.DispatcherURL = settings.DispatcherURL;
  app.DispatcherHost = settings.DispatcherHost;
  app.VexdURL = settings.VexdURL;
  return {};
}

}  // namespace velk::vkc
