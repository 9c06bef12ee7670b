#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cloudflare_ip/connector.h"
#include "cloudflare_ip/ip_tester.h"
#include "cloudflare_ip/testing/loopback_listeners.h"

namespace cloudflare_ip {
namespace {

using Clock = std::chrono::steady_clock;
using edge_testing::LoopbackListeners;
using edge_testing::LoopbackRange;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class RealSocketsTest : public ::testing::Test {
 protected:
  RealSocketsTest() : tester_(runtime_, MakeAsioConnector(runtime_.Io()), ProbeSettings{}) {}
  ProbeRuntime runtime_;
  IpTester tester_;
};

TEST_F(RealSocketsTest, SingleProbes) {
  // .2 answers, .3 has nothing on the port, .4 is silent behind a full accept queue.
  auto listeners = LoopbackListeners::Make({"127.0.0.2"}, {"127.0.0.4"});
  const auto port = listeners->Port();

  auto answered = tester_.TestIpSpeed("127.0.0.2", port, 5000);
  ASSERT_TRUE(answered.has_value());
  EXPECT_LT(*answered, 5000u);

  EXPECT_FALSE(tester_.TestIpSpeed("127.0.0.3", port, 5000).has_value());

  const auto start = Clock::now();
  EXPECT_FALSE(tester_.TestIpSpeed("127.0.0.4", port, 300).has_value());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));

  // A time-out of 0 fails even where a listener answers.
  EXPECT_FALSE(tester_.TestIpSpeed("127.0.0.2", port, 0).has_value());
  // Texts that are no socket address fail without a connect.
  EXPECT_FALSE(tester_.TestIpSpeed("::1", port, 1000).has_value());
  EXPECT_FALSE(tester_.TestIpSpeed("localhost", port, 1000).has_value());
}

TEST_F(RealSocketsTest, HundredSilentCandidatesRunAtOnce) {
  const auto silent = LoopbackRange(10, 100);
  auto listeners = LoopbackListeners::Make({}, silent);
  const auto start = Clock::now();
  EXPECT_TRUE(tester_.TestIps(silent, "api.example.com", listeners->Port(), 300).empty());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(RealSocketsTest, PerfectAddressEndsTheRunBeforeTheSilentOnesTimeOut) {
  auto silent = LoopbackRange(120, 20);
  auto listeners = LoopbackListeners::Make({"127.0.0.2"}, silent);
  auto ips = silent;
  ips.push_back("127.0.0.2");
  // The first connect makes the event loop's own descriptors; count after it. Its own socket
  // may still be closing on the loop then, so the count may end below this, never above.
  ASSERT_TRUE(tester_.TestIpSpeed("127.0.0.2", listeners->Port(), 5000).has_value());
  const auto before = OpenDescriptors();
  const auto start = Clock::now();
  const auto answer = tester_.TestIps(ips, "api.example.com", listeners->Port(), 60000);
  // The silent connects were closed when the answer came, not at their 60 s time-out. On a crowded
  // machine the last close may come a moment after the answer. The count is taken until it is
  // down once, not again after: the listener's accept of an answered connect holds a descriptor
  // for a moment, whenever its thread runs.
  const auto closed_by = Clock::now() + std::chrono::seconds(30);
  bool closed = false;
  while (!(closed = OpenDescriptors() <= before) && Clock::now() < closed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed) << OpenDescriptors() << " descriptors open against " << before;
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].ip, "127.0.0.2");
  EXPECT_EQ(answer[0].success_rate, 1.0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST_F(RealSocketsTest, ZeroTimeOutGivesNoResults) {
  auto listeners = LoopbackListeners::Make({"127.0.0.2", "127.0.0.3"}, {});
  EXPECT_TRUE(
      tester_.TestIps({"127.0.0.2", "127.0.0.3"}, "api.example.com", listeners->Port(), 0).empty());
}

}  // namespace
}  // namespace cloudflare_ip
