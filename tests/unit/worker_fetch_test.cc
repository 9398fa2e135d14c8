/*
 * Runs FetchPages against local peers that answer properly, wrongly, slowly or not at all, and
 * checks that each URL, in the given order, yields its body or a short error with a matching
 * errno. outcomeText folds both kinds into one string, so one expectation covers each case.
 * Further tests time a mix of hung peers waited on together, show that a cancel predicate ends the
 * wait early, and show that empty input gives empty output.
 */
#include "vkc/worker_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_peer.h"

namespace velk::vkc {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using velk::testing::HangingPeer;
using velk::testing::RawPeer;
using velk::testing::TestPeer;

constexpr char kPage[] = "vexd_simulations_running 1\nvexd_simulations_max 2\n";

// A metrics port that serves kPage, 404 elsewhere, and a body of 2 MiB on
// /big.
class MetricsPeer {
 public:
  MetricsPeer() {
    peer_.server().Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/plain; version=0.0.4");
    });
    peer_.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 2 << 20 bytes is 2 MiB, which is twice the 1 MiB reply cap named in the expected error.
      res.set_content(std::string(2 << 20, '#'), "text/plain");
    });
    peer_.Start();
  }
  std::string URL(const std::string& path) const { return peer_.URL(path); }

 private:
  TestPeer peer_;
};

// Only the time limit is set, so every other field, including cancelled, keeps its FetchLimits
// default.
FetchLimits limitsOf(milliseconds limit) {
  FetchLimits limits;
  limits.limit = limit;
  return limits;
}

// The body: and error: prefixes keep a body that reads like an error message from passing as one.
std::string outcomeText(const Result<std::string>& r) {
  return r ? "body:" + *r : "error:" + r.error().message();
}

TEST(FetchPages, EachURLGetsItsBodyOrAShortReason) {
  MetricsPeer good;
  RawPeer garbage("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  RawPeer closes("");
  RawPeer teapot("HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string refused = "http://127.0.0.1:" + std::to_string(velk::testing::ClosedPort());
  struct Case {
    std::string url, want;
  } const cases[] = {
      {good.URL("/metrics"), std::string("body:") + kPage},
      {good.URL("/nothing"), "error:HTTP 404 Not Found"},
      {good.URL("/big"), "error:reply over 1 MiB"},
      {garbage.URL("/metrics"), "error:not HTTP"},
      {closes.URL("/metrics"), "error:no reply"},
      {teapot.URL("/metrics"), "error:HTTP 418 I'm a teapot"},
      {refused + "/metrics", "error:connection refused"},
      {"http://bad host:1/metrics", "error:bad address"},
  };
  std::vector<std::string> urls;
  for (const Case& c : cases) urls.push_back(c.url);
  std::vector<Result<std::string>> got = FetchPages(urls, limitsOf(milliseconds(5000)));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(outcomeText(got[i]), cases[i].want) << cases[i].url;
  }
  // In the cases array, index 6 is the refused port and index 2 is /big. Besides the message,
  // their errors must carry ECONNREFUSED and EFBIG so callers can branch on the code.
  EXPECT_TRUE(got[6].error().Is(ECONNREFUSED));
  EXPECT_TRUE(got[2].error().Is(EFBIG));
}

// Silent and trickling peers are given up at the limit, all at the same
// time, while the others are answered: the call takes the limit, not the
// sum of the limits.
TEST(FetchPages, HungPeersCostOneLimitHoweverManyThereAre) {
  MetricsPeer good;
  HangingPeer silent(HangingPeer::kSilent);
  HangingPeer trickle(HangingPeer::kTrickle);
  std::vector<std::string> urls;
  // Each pass adds one good URL, plus a silent one when i % 4 is 0 and a trickling one when it is
  // 2, giving 40 + 10 + 10 = 60 URLs.
  for (int i = 0; i < 40; ++i) {
    urls.push_back(good.URL("/metrics"));
    if (i % 4 == 0) urls.push_back(silent.URL("/metrics"));
    if (i % 4 == 2) urls.push_back(trickle.URL("/metrics"));
  }
  ASSERT_EQ(urls.size(), 60u);
  const milliseconds limit(2000);
  const auto start = steady_clock::now();
  std::vector<Result<std::string>> got = FetchPages(urls, limitsOf(limit));
  const auto took = steady_clock::now() - start;
  // Ending under 900 ms past one 2 s limit is only possible if the 20 hung peers are timed out
  // together; one after another would take 40 s.
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + milliseconds(900)) << "the call outlived the limit";
  ASSERT_EQ(got.size(), urls.size());
  int answered = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (urls[i] == good.URL("/metrics")) {
      EXPECT_EQ(outcomeText(got[i]), std::string("body:") + kPage);
      answered++;
    } else {
      EXPECT_EQ(outcomeText(got[i]), "error:timed out") << urls[i];
      EXPECT_TRUE(got[i].error().Is(ETIMEDOUT));
    }
  }
  EXPECT_EQ(answered, 40);
}

TEST(FetchPages, CancellingGivesUpAtOnce) {
  HangingPeer silent(HangingPeer::kSilent);
  FetchLimits limits = limitsOf(milliseconds(20000));
  const auto start = steady_clock::now();
  // The predicate turns true after 200 ms. Finishing under 5 s against a 20 s limit shows
  // FetchPages checks it while waiting.
  limits.cancelled = [start] { return steady_clock::now() - start > milliseconds(200); };
  std::vector<Result<std::string>> got = FetchPages({silent.URL("/metrics")}, limits);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(outcomeText(got[0]), "error:cancelled");
}

TEST(FetchPages, NoURLsAskNothing) { EXPECT_TRUE(FetchPages({}, FetchLimits{}).empty()); }

}  // namespace
}  // namespace velk::vkc
