/*
 * Drives IpTester::TestIps against a scripted connector that answers each connect from a
 * per-address list of outcomes on the runtime's io_context, so turns of the event loop set the
 * timing instead of a network. Each test builds a ScriptedConnector, hands it with ProbeSettings
 * to an IpTester, and checks the returned ranking, the connect counters and the captured log
 * lines. The table test covers scoring, ordering, the early stop on a perfect address and the
 * skipping of bad address text. The other tests cover per-probe logging, the in-flight bound and
 * an empty list.
 */
#include "cloudflare_ip/ip_tester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <map>
#include <mutex>

#include "desktop/testing/log_capture.h"

namespace cloudflare_ip {
namespace {

namespace asio = boost::asio;
using desktop::log::kCloudflareIp;
using desktop::testing::LogCapture;

// Fixed clock value handed to the tester through ProbeSettings; every expected result carries it
// as its timestamp.
constexpr std::uint64_t kNow = 1700000000;

// What one scripted connect does: answer after `hops` turns of the loop with a latency, fail, or
// never end (until cancelled).
struct Outcome {
  std::optional<std::uint64_t> latency;
  // Extra loop turns before the answer, so a larger count makes this connect end later than ones
  // posted at the same time.
  int hops = 0;
  // A hanging connect leaves the open count only through Cancel.
  bool hang = false;
};
Outcome Ms(std::uint64_t ms, int hops = 0) { return Outcome{ms, hops, false}; }
Outcome Fail() { return Outcome{std::nullopt, 0, false}; }
Outcome Hang() { return Outcome{std::nullopt, 0, true}; }
std::vector<Outcome> Repeat(Outcome o, int n) { return std::vector<Outcome>(n, o); }
// Builds scripts such as ten successes followed by one failure.
std::vector<Outcome> Join(std::vector<Outcome> a, const std::vector<Outcome>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Plays a script of outcomes per address: the k-th connect to an address gets its k-th outcome
// (the last one repeats). Counts connects started, open and cancelled.
class ScriptedConnector final : public Connector {
 public:
  ScriptedConnector(asio::io_context& io, std::map<std::string, std::vector<Outcome>> script)
      : io_(io), script_(std::move(script)) {}

  // The timeout argument is ignored, so no scripted connect ends on its own. script_.at throws
  // std::out_of_range for an address missing from the script, so skipped address text must never
  // reach this method.
  std::shared_ptr<PendingProbe> Start(const asio::ip::tcp::endpoint& endpoint, std::uint64_t,
                                      Done done) override {
    const std::string ip = endpoint.address().to_string();
    auto& outcomes = script_.at(ip);
    // next_[ip] starts at 0 for a new address. Clamping to the last index makes the final outcome
    // repeat: a script {Ms(300)} answers 300 to every connect.
    const Outcome o = outcomes[std::min(next_[ip]++, outcomes.size() - 1)];
    ++started_;
    // The peak is the highest value open_ reached right after a start.
    peak_open_ = std::max(peak_open_.load(), ++open_);
    auto probe = std::make_shared<Probe>(this);
    // Even a zero-hop answer is posted, so done never runs inside Start.
    if (!o.hang) Complete(probe, o.latency, o.hops, std::move(done));
    return probe;
  }

  int Started() const { return started_; }
  int Open() const { return open_; }
  int PeakOpen() const { return peak_open_; }
  int Cancelled() const { return cancelled_; }

 private:
  struct Probe final : PendingProbe {
    explicit Probe(ScriptedConnector* c) : owner(c) {}
    // A Cancel after the answer, or a second Cancel, changes nothing because ended is already set.
    void Cancel() override {
      if (ended) return;
      ended = true;
      --owner->open_;
      ++owner->cancelled_;
    }
    // Raw back pointer: the connector must outlive every probe it hands out.
    ScriptedConnector* owner;
    bool ended = false;
  };

  void Complete(std::shared_ptr<Probe> probe, std::optional<std::uint64_t> latency, int hops,
                Done done) {
    // Each hop re-posts the handler, so an Outcome with hops = 2 answers on the third turn. A
    // Cancel between turns sets ended, and the handler then drops the answer without calling done.
    asio::post(io_, [this, probe, latency, hops, done = std::move(done)]() mutable {
      if (probe->ended) return;
      if (hops > 0) return Complete(probe, latency, hops - 1, std::move(done));
      probe->ended = true;
      --open_;
      done(latency);
    });
  }

  asio::io_context& io_;
  std::map<std::string, std::vector<Outcome>> script_;
  std::map<std::string, std::size_t> next_;
  std::atomic<int> started_{0}, open_{0}, peak_open_{0}, cancelled_{0};
};

// Field order is ip, latency, success rate, timestamp, score.
IpTestResult Result(std::string ip, std::uint64_t latency, double rate, double score) {
  return IpTestResult{std::move(ip), latency, rate, kNow, score};
}

struct ScoringCase {
  const char* name;
  std::vector<std::pair<std::string, std::vector<Outcome>>> script;
  std::vector<IpTestResult> expected;
  int started;  // connects made in all
};

TEST(TestIpsTest, ScoresOrdersAndStopsAtAPerfectAddress) {
  // Expected scores follow (1 - rate) * 1000 + latency. Ten of eleven gives about 90.9 + 20 =
  // 110.9. One of eleven gives about 909.1 + 50 = 959.1, which ranks behind a plain 800.
  const double ten_of_eleven = 10 / 11.0;
  const double one_of_eleven = 1 / 11.0;
  const ScoringCase cases[] = {
      {"slow first probe: one probe, rate 1, score = latency",
       {{"127.0.0.2", {Ms(300)}}},
       {Result("127.0.0.2", 300, 1.0, 300.0)},
       1},
      {"eleven fast answers: perfect, the others closed",
       {{"127.0.0.2", Repeat(Ms(10), 11)}, {"127.0.0.3", {Hang()}}, {"127.0.0.4", {Hang()}}},
       {Result("127.0.0.2", 10, 1.0, 10.0)},
       13},
      {"ten of eleven",
       {{"127.0.0.2", Join(Repeat(Ms(20), 10), {Fail()})}},
       {Result("127.0.0.2", 20, ten_of_eleven, (1.0 - ten_of_eleven) * 1000.0 + 20)},
       11},
      {"one of eleven ranks behind a slow address of 800 ms",
       {{"127.0.0.2", Join({Ms(50)}, Repeat(Fail(), 10))}, {"127.0.0.3", {Ms(800)}}},
       {Result("127.0.0.3", 800, 1.0, 800.0),
        Result("127.0.0.2", 50, one_of_eleven, (1.0 - one_of_eleven) * 1000.0 + 50)},
       12},
      {"an average of exactly 270 is not perfect",
       {{"127.0.0.2", Join({Ms(260)}, Repeat(Ms(271), 10))}, {"127.0.0.3", {Ms(400, 40)}}},
       {Result("127.0.0.2", 270, 1.0, 270.0), Result("127.0.0.3", 400, 1.0, 400.0)},
       12},
      {"all failing", {{"127.0.0.2", {Fail()}}, {"127.0.0.3", {Fail()}}}, {}, 2},
      {"equal scores keep the order in which they ended",
       {{"127.0.0.2", {Ms(300, 5)}}, {"127.0.0.3", {Ms(300)}}, {"127.0.0.4", {Ms(300, 2)}}},
       {Result("127.0.0.3", 300, 1.0, 300.0), Result("127.0.0.4", 300, 1.0, 300.0),
        Result("127.0.0.2", 300, 1.0, 300.0)},
       3},
      {"addresses that are no IPv4 or bracketed IPv6 text are skipped",
       {{"127.0.0.2", {Ms(300)}}},
       {Result("127.0.0.2", 300, 1.0, 300.0)},
       1},
  };
  // One runtime serves every case; each case gets its own connector and tester.
  ProbeRuntime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<Outcome>> script(c.script.begin(), c.script.end());
    std::vector<std::string> ips;
    for (const auto& [ip, outcomes] : c.script) ips.push_back(ip);
    // Three texts that are neither IPv4 nor bracketed IPv6 go in front. They still count in the
    // logged total of addresses but must never reach the connector, whose script lacks them.
    if (std::string_view(c.name).starts_with("addresses")) {
      ips.insert(ips.begin(), {"::1", "not an address", "127.0.0.256"});
    }
    auto connector = std::make_shared<ScriptedConnector>(runtime.Io(), script);
    // An in-flight bound of 256 keeps the limit out of the way for these small lists.
    IpTester tester(runtime, connector, ProbeSettings{256, [] { return kNow; }});

    LogCapture log;
    const auto answer = tester.TestIps(ips, "api.example.com", 443, 2000);
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(connector->Started(), c.started);
    EXPECT_EQ(connector->Open(), 0) << "every connect ended or was closed";

    EXPECT_EQ(log.Count("INFO", kCloudflareIp,
                        fmt::format("Testing {} IPs for api.example.com, latency threshold: 270ms",
                                    ips.size())),
              1u);
    // Only the perfect case stops early: it logs the find and the cancelling, and it leaves out
    // the summary line.
    const bool perfect = std::string_view(c.name).starts_with("eleven");
    if (perfect) {
      EXPECT_EQ(connector->Cancelled(), 2);
      EXPECT_EQ(
          log.Count("INFO", kCloudflareIp, "Found perfect IP: 127.0.0.2 with avg latency: 10ms"),
          1u);
      EXPECT_EQ(log.Count("INFO", kCloudflareIp, "Received perfect IP, cancelling other tests"),
                1u);
      EXPECT_FALSE(log.Any("Found 1 valid IPs"));
    } else {
      EXPECT_EQ(log.Count("INFO", kCloudflareIp,
                          fmt::format("Found {} valid IPs for api.example.com", c.expected.size())),
                1u);
      EXPECT_EQ(log.Any("Best IP: "), !c.expected.empty());
      EXPECT_FALSE(log.Any("Found perfect IP"));
    }
  }
}

TEST(TestIpsTest, LogsEachFurtherProbeAndTheBestLine) {
  ProbeRuntime runtime;
  auto connector = std::make_shared<ScriptedConnector>(
      runtime.Io(), std::map<std::string, std::vector<Outcome>>{
                        {"127.0.0.2", Join(Repeat(Ms(20), 10), {Fail()})}});
  IpTester tester(runtime, connector, ProbeSettings{256, [] { return kNow; }});
  LogCapture log;
  tester.TestIps({"127.0.0.2"}, "api.example.com", 443, 2000);
  // Ten lines for eleven probes: only the further probes after the first are logged with this
  // prefix.
  EXPECT_EQ(log.Count("INFO", kCloudflareIp, "test 127.0.0.2 "), 10u);
  // 10 / 11 = 0.909 is shown as 90%.
  EXPECT_EQ(log.Count("INFO", kCloudflareIp,
                      "Best IP: 127.0.0.2 with latency: 20ms and success rate: 90%"),
            1u);
}

TEST(TestIpsTest, FurtherProbesWaitForTheInFlightBound) {
  ProbeRuntime runtime;
  std::map<std::string, std::vector<Outcome>> script;
  std::vector<std::string> ips;
  for (int i = 2; i < 10; ++i) {
    const std::string ip = "127.0.0." + std::to_string(i);
    // Each address answers ten times, each after one extra loop turn, and then fails, so every
    // address takes 11 connects: 8 * 11 = 88.
    script[ip] = Join(Repeat(Ms(10, 1), 10), {Fail()});
    ips.push_back(ip);
  }
  auto connector = std::make_shared<ScriptedConnector>(runtime.Io(), script);
  IpTester tester(runtime, connector, ProbeSettings{3, [] { return kNow; }});
  const auto answer = tester.TestIps(ips, "api.example.com", 443, 2000);
  EXPECT_EQ(answer.size(), 8u);
  EXPECT_EQ(connector->Started(), 88);
  // The eight first probes start together; after them no more than three at a time.
  EXPECT_LE(connector->PeakOpen(), 8);
}

TEST(TestIpsTest, EmptyCandidateListAnswersAtOnce) {
  ProbeRuntime runtime;
  auto connector = std::make_shared<ScriptedConnector>(
      runtime.Io(), std::map<std::string, std::vector<Outcome>>{});
  // Default settings suffice here, because no connect is made; the empty script would throw on any
  // connect.
  IpTester tester(runtime, connector, ProbeSettings{});
  EXPECT_TRUE(tester.TestIps({}, "api.example.com", 443, 2000).empty());
}

}  // namespace
}  // namespace cloudflare_ip
