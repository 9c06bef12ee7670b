#include "cloudflare_ip/ip_tester.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <unordered_map>

#include "desktop/log.h"

namespace cloudflare_ip {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using desktop::log::kCloudflareIp;

// One call of TestIps. Lives on the runtime's thread only, so it needs no lock; connects still
// completing after the answer find it finished and change nothing.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(std::shared_ptr<Connector> connector, const ProbeSettings& settings,
      const std::vector<std::string>& ips, std::string domain, std::uint16_t port,
      std::uint64_t timeout_ms)
      : connector_(std::move(connector)),
        settings_(settings),
        domain_(std::move(domain)),
        port_(port),
        timeout_ms_(timeout_ms) {
    candidates_.reserve(ips.size());
    for (const auto& ip : ips) candidates_.push_back(Candidate{ip});
  }

  std::future<std::vector<IpTestResult>> Answer() { return promise_.get_future(); }

  void Begin() {
    DLOG_INFO(kCloudflareIp, "Testing {} IPs for {}, latency threshold: {}ms", candidates_.size(),
              domain_, LATENCY_THRESHOLD_MS);
    open_tasks_ = candidates_.size();
    for (std::size_t i = 0; i < candidates_.size() && !finished_; ++i) {
      auto endpoint = ParseProbeEndpoint(candidates_[i].ip, port_);
      if (!endpoint) {
        EndTask(std::nullopt);
        continue;
      }
      candidates_[i].endpoint = *endpoint;
      Launch(i, /*first=*/true);
    }
    if (candidates_.empty()) FinishAll();
  }

 private:
  struct Candidate {
    std::string ip;
    tcp::endpoint endpoint{};
    std::uint64_t total = 0;
    std::uint64_t successes = 1;
    int pending = 0;
    bool not_perfect = false;
  };

  void Launch(std::size_t index, bool first) {
    if (!first && in_flight_.size() >= settings_.max_in_flight) {
      waiting_.push_back(index);
      return;
    }
    if (!first) DLOG_INFO(kCloudflareIp, "test {} ", candidates_[index].ip);
    const std::uint64_t id = next_id_++;
    auto probe = connector_->Start(
        candidates_[index].endpoint, timeout_ms_,
        [self = shared_from_this(), id, index, first](std::optional<std::uint64_t> latency) {
          self->OnProbe(id, index, first, latency);
        });
    in_flight_.emplace(id, std::move(probe));
  }

  void OnProbe(std::uint64_t id, std::size_t index, bool first,
               std::optional<std::uint64_t> latency) {
    if (finished_) return;
    in_flight_.erase(id);
    while (!waiting_.empty() && in_flight_.size() < settings_.max_in_flight) {
      const std::size_t next = waiting_.front();
      waiting_.pop_front();
      Launch(next, false);
    }
    Candidate& c = candidates_[index];
    if (first) {
      if (!latency) return EndTask(std::nullopt);
      if (*latency >= LATENCY_THRESHOLD_MS) {
        return EndTask(
            IpTestResult{c.ip, *latency, 1.0, settings_.unix_now(), static_cast<double>(*latency)});
      }
      c.total = *latency;
      c.pending = kFurtherProbes;
      for (int k = 0; k < kFurtherProbes && !finished_; ++k) Launch(index, false);
      return;
    }
    if (latency) {
      ++c.successes;
      c.total += *latency;
    } else {
      c.not_perfect = true;
    }
    if (--c.pending > 0) return;

    const std::uint64_t average = c.total / c.successes;
    if (average >= LATENCY_THRESHOLD_MS) c.not_perfect = true;
    const double rate = static_cast<double>(c.successes) / kProbesInAll;
    IpTestResult result{c.ip, average, rate, settings_.unix_now(),
                        (1.0 - rate) * kFailureWeight + static_cast<double>(average)};
    if (rate == 1.0 && !c.not_perfect) {
      DLOG_INFO(kCloudflareIp, "Found perfect IP: {} with avg latency: {}ms", c.ip, average);
      DLOG_INFO(kCloudflareIp, "Received perfect IP, cancelling other tests");
      return Finish({std::move(result)});
    }
    EndTask(std::move(result));
  }

  void EndTask(std::optional<IpTestResult> result) {
    if (result) results_.push_back(std::move(*result));
    if (--open_tasks_ == 0) FinishAll();
  }

  void FinishAll() {
    std::stable_sort(results_.begin(), results_.end(),
                     [](const auto& a, const auto& b) { return a.score < b.score; });
    DLOG_INFO(kCloudflareIp, "Found {} valid IPs for {}", results_.size(), domain_);
    if (!results_.empty()) {
      const auto& best = results_.front();
      const double percent = std::clamp(std::trunc(best.success_rate * 100.0), 0.0, 4294967295.0);
      DLOG_INFO(kCloudflareIp, "Best IP: {} with latency: {}ms and success rate: {}%", best.ip,
                best.latency, static_cast<std::uint32_t>(percent));
    }
    Finish(std::move(results_));
  }

  void Finish(std::vector<IpTestResult> answer) {
    finished_ = true;
    // Closes every other socket now rather than when its time-out comes.
    auto in_flight = std::move(in_flight_);
    in_flight_.clear();
    waiting_.clear();
    for (auto& [id, probe] : in_flight) probe->Cancel();
    promise_.set_value(std::move(answer));
  }

  std::shared_ptr<Connector> connector_;
  ProbeSettings settings_;
  std::string domain_;
  std::uint16_t port_;
  std::uint64_t timeout_ms_;
  std::vector<Candidate> candidates_;
  std::size_t open_tasks_ = 0;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingProbe>> in_flight_;
  std::deque<std::size_t> waiting_;
  std::vector<IpTestResult> results_;
  bool finished_ = false;
  std::promise<std::vector<IpTestResult>> promise_;
};

}  // namespace

std::uint64_t UnixNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<tcp::endpoint> ParseProbeEndpoint(const std::string& ip, std::uint16_t port) {
  boost::system::error_code ec;
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
    auto v6 = asio::ip::make_address_v6(ip.substr(1, ip.size() - 2), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(v6, port);
  }
  auto v4 = asio::ip::make_address_v4(ip, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(v4, port);
}

IpTester::IpTester(ProbeRuntime& runtime, std::shared_ptr<Connector> connector,
                   ProbeSettings settings)
    : runtime_(runtime), connector_(std::move(connector)), settings_(std::move(settings)) {}

std::vector<IpTestResult> IpTester::TestIps(const std::vector<std::string>& ips,
                                            const std::string& domain, std::uint16_t port,
                                            std::uint64_t timeout_ms) const {
  auto run = std::make_shared<Run>(connector_, settings_, ips, domain, port, timeout_ms);
  auto answer = run->Answer();
  asio::post(runtime_.Io(), [run] { run->Begin(); });
  return answer.get();
}

std::optional<std::uint64_t> IpTester::TestIpSpeed(const std::string& ip, std::uint16_t port,
                                                   std::uint64_t timeout_ms) const {
  auto endpoint = ParseProbeEndpoint(ip, port);
  if (!endpoint) return std::nullopt;
  auto promise = std::make_shared<std::promise<std::optional<std::uint64_t>>>();
  auto answer = promise->get_future();
  asio::post(runtime_.Io(), [connector = connector_, endpoint = *endpoint, timeout_ms, promise] {
    // The probe keeps itself alive until its connect or its timer ends.
    connector->Start(endpoint, timeout_ms, [promise](std::optional<std::uint64_t> latency) {
      promise->set_value(latency);
    });
  });
  return answer.get();
}

const IpTester& SharedIpTester() {
  static const IpTester tester(ProbeRuntime::Shared(),
                               MakeAsioConnector(ProbeRuntime::Shared().Io()), ProbeSettings{});
  return tester;
}

std::optional<std::uint64_t> test_ip_speed(const std::string& ip, const std::string& /*domain*/,
                                           std::uint16_t port, std::uint64_t timeout_ms) {
  return SharedIpTester().TestIpSpeed(ip, port, timeout_ms);
}

std::vector<IpTestResult> test_ips(const std::vector<std::string>& ips, const std::string& domain,
                                   std::uint16_t port, std::uint64_t timeout_ms) {
  return SharedIpTester().TestIps(ips, domain, port, timeout_ms);
}

}  // namespace cloudflare_ip
