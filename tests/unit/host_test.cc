#include "common/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fd.h"
#include "temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }

  // Writes `content` to the file `name` in the test directory, unless it is
  // nullopt; returns the file's path either way.
  std::string File(const std::string& name, const std::optional<std::string>& content) {
    const std::string path = (dir_ / name).string();
    if (content) std::ofstream(path, std::ios::binary) << *content;
    return path;
  }

  ::velk::testing::TempDir tmp_;
  fs::path dir_;
};

TEST_F(MachineIdTest, ReadsTrimsAndFallsBack) {
  struct Case {
    const char* what;
    std::optional<std::string> primary;
    std::optional<std::string> fallback;
    std::string want;
  };
  const Case cases[] = {
      {"trailing line break", "3d1219c7c4c5404a\n", "other\n", "3d1219c7c4c5404a"},
      {"blanks on both sides", "  \t3d1219c7c4c5404a \r\n", std::nullopt, "3d1219c7c4c5404a"},
      {"inner blanks stay", " a b\n", std::nullopt, "a b"},
      {"first file missing", std::nullopt, "fallback-id\n", "fallback-id"},
      {"empty first file is an empty id", "", "fallback-id\n", ""},
      {"only white space", " \n\n", "fallback-id\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string primary = File("machine-id", c.primary);
    const std::string fallback = File("dbus-machine-id", c.fallback);
    Result<std::string> id = GetLinuxUUID(primary, fallback);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(*id, c.want);
  }
}

TEST_F(MachineIdTest, UnreadableFirstFileFallsBack) {
  // A directory opens but cannot be read: any failure of the first read counts.
  fs::create_directory(dir_ / "machine-id");
  Result<std::string> id =
      GetLinuxUUID((dir_ / "machine-id").string(), File("dbus-machine-id", "from-dbus\n"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "from-dbus");
}

TEST_F(MachineIdTest, BothMissingGivesTheSecondFilesError) {
  const std::string primary = File("machine-id", std::nullopt);
  const std::string fallback = File("dbus-machine-id", std::nullopt);
  Result<std::string> id = GetLinuxUUID(primary, fallback);
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.error().Is(ENOENT));
  EXPECT_EQ(id.error().message(), "open " + fallback + ": no such file or directory");
}

// The daemon's calls read the files its MachineIdFiles names; GetMachineUUID
// is the same identifier; the defaults name the production files.
TEST_F(MachineIdTest, CallsReadTheNamedFiles) {
  const MachineIdFiles files = {File("machine-id", " 3d1219c7c4c5404a\n"),
                                File("dbus-machine-id", "x")};
  Result<std::string> linux_id = GetLinuxUUID(files);
  Result<std::string> machine_id = GetMachineUUID(files);
  ASSERT_TRUE(linux_id.ok()) << linux_id.error().message();
  ASSERT_TRUE(machine_id.ok()) << machine_id.error().message();
  EXPECT_EQ(*linux_id, "3d1219c7c4c5404a");
  EXPECT_EQ(*machine_id, *linux_id);
  const MachineIdFiles production;
  EXPECT_EQ(production.primary, kMachineIdPath);
  EXPECT_EQ(production.fallback, kDbusMachineIdPath);
}

TEST(Host, ExecutableDirIsTheTestProgramsDirectory) {
  Result<std::string> dir = GetExecutableDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, fs::canonical(VELK_BINARY_DIR "/tests/unit").string());
  EXPECT_TRUE(fs::exists(fs::path(*dir) / "host_test"));
}

TEST(Host, ProcessorTypeOfThisMachine) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const std::string machine = u.machine;
  if (machine == "x86_64") {
    EXPECT_EQ(GetProcessorType(), "x86_64");
  } else if (machine == "aarch64" || machine == "arm64") {
    EXPECT_EQ(GetProcessorType(), "arm64");
  } else {
    EXPECT_FALSE(GetProcessorType().empty());
  }
}

// The addresses `ip -4 -o addr` lists, in its order (the kernel's order:
// interfaces by index, each interface's addresses in turn).
std::optional<std::vector<std::string>> AddressesFromIp() {
  FILE* p = popen("ip -4 -o addr show 2>/dev/null", "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  std::vector<std::string> addrs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    while (words >> word && word != "inet") {
    }
    if (words >> word) addrs.push_back(word.substr(0, word.find('/')));
  }
  return addrs;
}

TEST(Host, NetworkInfoListsThisMachinesIPv4Addresses) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<NetworkInfo>> infos = GetNetworkInfo();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(infos.ok()) << infos.error().message();
  EXPECT_LT(took, kReverseLookupLimit + std::chrono::seconds(1));

  std::vector<std::string> got;
  for (const NetworkInfo& info : *infos) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, info.IPAddress.c_str(), &a), 1) << info.IPAddress;
    got.push_back(info.IPAddress);
  }
  auto loopback = std::find(got.begin(), got.end(), "127.0.0.1");
  ASSERT_NE(loopback, got.end());
  // The name is the resolver's own answer for the address.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char host[NI_MAXHOST];
  const bool named = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host,
                                 sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
  EXPECT_EQ((*infos)[loopback - got.begin()].Hostname, named ? host : "");

  const auto from_ip = AddressesFromIp();
  if (!from_ip) GTEST_SKIP() << "the ip tool is not available to compare with";
  EXPECT_EQ(got, *from_ip);
}

}  // namespace
}  // namespace velk
