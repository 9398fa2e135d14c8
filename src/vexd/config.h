// The daemon's configuration: vexdconf.json5 beside the executable.
//
// loadConfig reads the file as JSON5 (keys matched to the field names
// exactly, then without regard to case; unknown keys ignored; absent keys
// left empty or 0; a value of the wrong type fails the whole load) and then
// always takes MachineID from the machine. No shared state.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/host.h"
#include "common/wire.h"

namespace velk::vexd {

struct VexdConfig {
  std::string MachineID;
  int64_t CPUs = 0;
  std::string Memory;
  std::string CPUArchitecture;
  std::string Availability;
  std::string DispatcherURL;
  std::string FQDispatcherURL;
  std::string VexdURL;
  int64_t MaxSimulations = 0;
  std::string VexdSimulationsDir;
  // Base URL of the simulator maker's server (downloads page, market data).
  // Empty in the file means the build's default.
  std::string OrvixServerURL;
  // Address the control API listens on; empty in the file means 127.0.0.1.
  std::string ControlAddress;
  // Booking stops while the simulations folder's filesystem has less free
  // space than this many MiB; 0 (the default) switches the guard off.
  int64_t MinFreeDiskMiB = 0;
  // Seconds between two status polls of one running simulator; 0 or less
  // (the default) means 15. A pool of many machines may poll less often.
  int64_t StatusPollSeconds = 0;
  // The first booking attempt (and so the whole minute grid) comes a random
  // time below this many seconds later than it would; 0, the default, keeps
  // the plain grid. Spreads the bookings of a pool restarted at once.
  int64_t BookingSplaySeconds = 0;
  // "host:port" of the read-only metrics listener (metrics_server.h);
  // empty, the default, means no such listener.
  std::string MetricsAddress;

  static constexpr auto kWireFields = std::make_tuple(
      WireField{"MachineID", &VexdConfig::MachineID}, WireField{"CPUs", &VexdConfig::CPUs},
      WireField{"Memory", &VexdConfig::Memory},
      WireField{"CPUArchitecture", &VexdConfig::CPUArchitecture},
      WireField{"Availability", &VexdConfig::Availability},
      WireField{"DispatcherURL", &VexdConfig::DispatcherURL},
      WireField{"FQDispatcherURL", &VexdConfig::FQDispatcherURL},
      WireField{"VexdURL", &VexdConfig::VexdURL},
      WireField{"MaxSimulations", &VexdConfig::MaxSimulations},
      WireField{"VexdSimulationsDir", &VexdConfig::VexdSimulationsDir},
      WireField{"OrvixServerURL", &VexdConfig::OrvixServerURL},
      WireField{"ControlAddress", &VexdConfig::ControlAddress},
      WireField{"MinFreeDiskMiB", &VexdConfig::MinFreeDiskMiB},
      WireField{"StatusPollSeconds", &VexdConfig::StatusPollSeconds},
      WireField{"BookingSplaySeconds", &VexdConfig::BookingSplaySeconds},
      WireField{"MetricsAddress", &VexdConfig::MetricsAddress});
};

// The maker's server base URL in effect: the setting, else the build default.
std::string OrvixServerURL(const VexdConfig& config);
// The control API's listen address in effect: the setting, else 127.0.0.1.
std::string ControlAddress(const VexdConfig& config);

// Reads `file` into `config`; the first failure is returned unchanged
// (file read, decode, machine identifier). On a machine-identifier failure
// MachineID is left empty. The identifier is read from the files of `ids`.
Error loadConfig(const std::string& file, VexdConfig& config, const MachineIdFiles& ids = {});

}  // namespace velk::vexd
