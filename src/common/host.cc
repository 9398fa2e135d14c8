#include "common/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fd.h"
#include "common/path.h"

namespace velk {
namespace {

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

// The IPv4 address in `sa`, also when it is IPv4-mapped IPv6 (::ffff:a.b.c.d).
bool IPv4Of(const sockaddr* sa, in_addr& out) {
  if (sa->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    std::copy_n(a6.s6_addr + 12, 4, reinterpret_cast<unsigned char*>(&out.s_addr));
    return true;
  }
  return false;
}

// One reverse lookup on a thread of its own. The resolver has no time limit
// of its own, so the caller waits with a deadline and, when it runs out,
// leaves the thread to finish into the shared state nobody reads any more.
class ReverseLookup {
 public:
  explicit ReverseLookup(in_addr addr) : state_(std::make_shared<State>()) {
    try {
      std::thread([state = state_, addr] {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = addr;
        char host[NI_MAXHOST];
        std::string name;
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host,
                        nullptr, 0, NI_NAMEREQD) == 0) {
          name = host;
        }
        std::lock_guard lock(state->mu);
        state->name = std::move(name);
        state->done = true;
        state->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the address simply goes without a name.
      state_->done = true;
    }
  }

  // The name found by `deadline`; empty when there is none by then.
  std::string Wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->done; })) return {};
    return state_->name;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    std::string name;   // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace

Result<std::string> GetExecutableDir() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(kSelf, path.data(), path.size());
    if (n < 0) return Error::Sys(errno, "readlink", kSelf);
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);  // possibly cut short: try again with more room
  }
  return DirName(path);
}

Result<std::string> GetLinuxUUID(const std::string& primary, const std::string& fallback) {
  Result<std::string> content = ReadWholeFile(primary);
  if (!content) content = ReadWholeFile(fallback);  // the first file's error is not wanted
  if (!content) return content.error();
  return TrimSpace(*content);
}

Result<std::string> GetLinuxUUID(const MachineIdFiles& files) {
  return GetLinuxUUID(files.primary, files.fallback);
}

Result<std::string> GetMachineUUID(const MachineIdFiles& files) { return GetLinuxUUID(files); }

std::string GetProcessorType() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loongarch64";
#elif defined(__mips__)
  return "mips";
#else
  return "unknown";
#endif
}

Result<std::vector<NetworkInfo>> GetNetworkInfo() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return Error::Sys(errno, "getifaddrs").Wrap("failed to get network interfaces");
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);

  // getifaddrs lists all links first, then all IPv4 addresses, then all IPv6
  // ones. Grouping the addresses by interface in the order the interfaces
  // first appear gives each interface's addresses together. An address label
  // ("eth0:1") belongs to its interface ("eth0").
  std::vector<std::string> interfaces;
  std::vector<std::pair<std::string, in_addr>> addresses;
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    const std::string_view label = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    std::string name(label.substr(0, label.find(':')));
    if (std::find(interfaces.begin(), interfaces.end(), name) == interfaces.end()) {
      interfaces.push_back(name);
    }
    in_addr v4{};
    if (ifa->ifa_addr != nullptr && IPv4Of(ifa->ifa_addr, v4)) {
      addresses.emplace_back(std::move(name), v4);
    }
  }

  std::vector<NetworkInfo> out;
  std::vector<ReverseLookup> lookups;
  for (const std::string& name : interfaces) {
    for (const auto& [owner, addr] : addresses) {
      if (owner != name) continue;
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &addr, text, sizeof text);
      out.push_back(NetworkInfo{text, ""});
      lookups.emplace_back(addr);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kReverseLookupLimit;
  for (size_t i = 0; i < out.size(); ++i) out[i].Hostname = lookups[i].Wait(deadline);
  return out;
}

}  // namespace velk
