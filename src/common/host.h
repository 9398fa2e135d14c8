// Host identity: what the daemon knows about the machine it runs on.
//
// The machine identifier tells the dispatcher's workers apart, the processor
// word selects simulator packages, the executable's directory holds the
// daemon's configuration and log, and the network list gives the daemon its
// own address. Each call reads the system afresh and keeps no state.
//
// Thread rules: every function may be called from any thread. GetNetworkInfo
// blocks for up to kReverseLookupLimit on slow name lookups.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace velk {

// The directory that holds the running program's file (/proc/self/exe
// without its last element). The error of readlink is returned unchanged.
Result<std::string> GetExecutableDir();

inline constexpr const char* kMachineIdPath = "/etc/machine-id";
inline constexpr const char* kDbusMachineIdPath = "/var/lib/dbus/machine-id";

// Where the machine identifier is read. The defaults are the production
// files; tests name files of their own, so they never depend on the host's.
struct MachineIdFiles {
  std::string primary = kMachineIdPath;
  std::string fallback = kDbusMachineIdPath;
};

// The machine identifier: the contents of /etc/machine-id or, when that file
// cannot be read for any reason, of /var/lib/dbus/machine-id (the two files
// of `files`), with white
// space trimmed from both ends. When both reads fail, the second file's error
// is returned unchanged ("open /var/lib/dbus/machine-id: no such file or
// directory", kind ENOENT). An empty file gives an empty identifier.
Result<std::string> GetLinuxUUID(const MachineIdFiles& files = {});
// The same with the two files named one by one.
Result<std::string> GetLinuxUUID(const std::string& primary, const std::string& fallback);
// What the rest of the system calls; exactly GetLinuxUUID(files).
Result<std::string> GetMachineUUID(const MachineIdFiles& files = {});

// The processor the program was built for: "x86_64", "arm64", or the
// architecture's usual short name elsewhere ("i386", "riscv64", ...).
std::string GetProcessorType();

// One IPv4 address of the machine.
struct NetworkInfo {
  std::string IPAddress;  // dotted decimal, e.g. "192.168.1.20"
  std::string Hostname;   // first name of the reverse lookup; empty when none
};

inline constexpr std::chrono::seconds kReverseLookupLimit{2};

// The IPv4 addresses of every interface (loopback and down ones included),
// interfaces in the system's order and each interface's addresses in order;
// IPv4-mapped IPv6 addresses count as IPv4. Each address gets a reverse name
// lookup; a lookup that fails or takes longer than kReverseLookupLimit leaves
// Hostname empty. The lookups run in parallel, so the whole call takes at
// most about kReverseLookupLimit. Fails only when the interface list cannot
// be read: "failed to get network interfaces: <cause>".
Result<std::vector<NetworkInfo>> GetNetworkInfo();

}  // namespace velk
