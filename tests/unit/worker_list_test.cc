/*
 * Tests the worker-list helpers. ParseWorkerList turns file text into addresses, and
 * ReadWorkerList adds file errors and a size cap. MetricsURL checks one host:port address and
 * builds its metrics URL, or fails with bad address and EINVAL.
 */
#include "vkc/worker_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace velk::vkc {
namespace {

using Addresses = std::vector<std::string>;

// The cases show that spaces, tabs and a trailing carriage return are trimmed and that # starts a
// comment even after an address. Blank and comment-only lines are dropped, and a last line without
// a break still counts.
TEST(ParseWorkerList, OneAddressALineWithoutCommentsOrBlanks) {
  struct Case {
    std::string text;
    Addresses want;
  } const cases[] = {
      {"", {}},
      {"w1:9251\nw2:9251\n", {"w1:9251", "w2:9251"}},
      {"w1:9251", {"w1:9251"}},
      {"# the rack by the door\n\n  w1:9251  \t\r\nw2:9251 # spare\n#w3:9251\n",
       {"w1:9251", "w2:9251"}},
      {"[fd00::1]:9251\r\n", {"[fd00::1]:9251"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseWorkerList(c.text), c.want) << c.text;
}

TEST(ReadWorkerList, ReadsTheFileOrSaysWhyNot) {
  velk::testing::TempDir dir;
  velk::testing::WriteFile(dir / "pool", "w1:9251\n# off\nw2:9251\n");
  Result<Addresses> list = ReadWorkerList(dir / "pool");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (Addresses{"w1:9251", "w2:9251"}));

  list = ReadWorkerList(dir / "missing");
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(ENOENT));
  // The message names the failed open and the full path, so a user sees which file could not be
  // read.
  EXPECT_EQ(list.error().message(), "open " + (dir / "missing") + ": no such file or directory");

  list = ReadWorkerList(dir.path());
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(EISDIR)) << list.error().message();

  // A single byte over kMaxWorkerListBytes is enough to refuse the file with EFBIG.
  velk::testing::WriteFile(dir / "huge", std::string(kMaxWorkerListBytes + 1, '#'));
  list = ReadWorkerList(dir / "huge");
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(EFBIG));
}

TEST(MetricsURL, HostAndPortOrABadAddress) {
  struct Case {
    std::string address, want;  // want empty: "bad address"
  } const cases[] = {
      {"w1:9251", "http://w1:9251/metrics"},
      {"10.0.0.7:1", "http://10.0.0.7:1/metrics"},
      {"worker-3.rack_b.example:65535", "http://worker-3.rack_b.example:65535/metrics"},
      {"[fd00::1]:9251", "http://[fd00::1]:9251/metrics"},
      {"w1", ""},
      {"w1:", ""},
      {":9251", ""},
      {"w1:0", ""},
      {"w1:65536", ""},
      {"w1:92a1", ""},
      {"w1:+9251", ""},
      {"fd00::1:9251", ""},  // an IPv6 address needs its brackets
      {"[]:9251", ""},
      {"[fd00::g]:9251", ""},
      {"w1/x:9251", ""},
      {"user@w1:9251", ""},
      {"w\x1b[2J:9251", ""},
      {"http://w1:9251", ""},
  };
  // Accepted addresses need a nonempty host and a plain decimal port from 1 to 65535. IPv6 hosts
  // need brackets around valid hex. Slashes, @, control bytes and a scheme prefix are all refused.
  for (const Case& c : cases) {
    Result<std::string> url = MetricsURL(c.address);
    if (c.want.empty()) {
      ASSERT_FALSE(url.ok()) << c.address;
      EXPECT_EQ(url.error().message(), "bad address");
      EXPECT_TRUE(url.error().Is(EINVAL));
    } else {
      ASSERT_TRUE(url.ok()) << c.address;
      EXPECT_EQ(*url, c.want);
    }
  }
}

}  // namespace
}  // namespace velk::vkc
