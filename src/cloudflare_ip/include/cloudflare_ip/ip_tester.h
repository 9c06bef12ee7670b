#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudflare_ip/connector.h"
#include "cloudflare_ip/ip_test_result.h"
#include "cloudflare_ip/probe_runtime.h"

namespace cloudflare_ip {

// A first probe below this earns ten more; an average below it is needed for a perfect address.
inline constexpr std::uint64_t LATENCY_THRESHOLD_MS = 270;
inline constexpr int kFurtherProbes = 10;
inline constexpr double kProbesInAll = 11.0;
inline constexpr double kFailureWeight = 1000.0;
inline constexpr std::size_t kDefaultMaxProbesInFlight = 256;

// Unix seconds, 0 before 1970.
std::uint64_t UnixNow();

struct ProbeSettings {
  // Further probes wait while this many connects are open. First probes always start at once.
  std::size_t max_in_flight = kDefaultMaxProbesInFlight;
  std::function<std::uint64_t()> unix_now = UnixNow;
};

// Probes candidate lists on a runtime through a connector. Calls block the calling thread (never
// the runtime's own) until the answer is there.
class IpTester {
 public:
  IpTester(ProbeRuntime& runtime, std::shared_ptr<Connector> connector, ProbeSettings settings);

  // Every candidate probed at once; fast ones probed ten more times; scored addresses best first
  // (equal scores in the order they finished). A perfect address (all eleven probes answered,
  // average below the threshold) ends the run at once with that address alone, and every other
  // connect is closed.
  std::vector<IpTestResult> TestIps(const std::vector<std::string>& ips, const std::string& domain,
                                    std::uint16_t port, std::uint64_t timeout_ms) const;

  // One probe: the connect time in whole milliseconds, or nothing.
  std::optional<std::uint64_t> TestIpSpeed(const std::string& ip, std::uint16_t port,
                                           std::uint64_t timeout_ms) const;

 private:
  ProbeRuntime& runtime_;
  std::shared_ptr<Connector> connector_;
  ProbeSettings settings_;
};

// An "a.b.c.d" or "[v6]" address with the port; nothing for any other text.
std::optional<boost::asio::ip::tcp::endpoint> ParseProbeEndpoint(const std::string& ip,
                                                                 std::uint16_t port);

// The process's tester: the shared runtime, real sockets, the default settings.
const IpTester& SharedIpTester();

std::optional<std::uint64_t> test_ip_speed(const std::string& ip, const std::string& domain,
                                           std::uint16_t port, std::uint64_t timeout_ms);
std::vector<IpTestResult> test_ips(const std::vector<std::string>& ips, const std::string& domain,
                                   std::uint16_t port, std::uint64_t timeout_ms);

}  // namespace cloudflare_ip
