/*
 * Loads the JSON5 configuration file into VexdConfig and then replaces MachineID with the
 * machine's own identifier. It also resolves two settings whose empty value stands for a default.
 */
#include "vexd/config.h"

#include "common/fd.h"
#include "common/host.h"
#include "common/json5.h"

namespace velk::vexd {

Error loadConfig(const std::string& file, VexdConfig& config, const MachineIdFiles& ids) {
  auto text = ReadWholeFile(file);
  if (!text.ok()) return text.error();
  auto value = ParseJson5(*text);
  if (!value.ok()) return value.error();
  if (Error err = FromJson(*value, config); !err.ok()) return err;
  // The machine's identity always comes from the machine, never the file.
  auto id = GetLinuxUUID(ids);
  if (!id.ok()) {
    // Cleared so that a MachineID decoded from the file never stays in place as the identity.
    config.MachineID.clear();
    return id.error();
  }
  config.MachineID = *id;
  return {};
}

std::string OrvixServerURL(const VexdConfig& config) {
  return config.OrvixServerURL.empty() ? std::string(VELK_ORVIX_SERVER_URL) : config.OrvixServerURL;
}

std::string ControlAddress(const VexdConfig& config) {
  return config.ControlAddress.empty() ? std::string("127.0.0.1") : config.ControlAddress;
}

}  // namespace velk::vexd
