#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudflare_ip {

inline constexpr std::string_view BUILTIN_CLOUDFLARE_IPS[] = {
    "104.16.132.229", "104.17.209.9",  "104.18.2.2",    "104.19.195.18", "104.20.22.46",
    "104.21.18.120",  "104.22.15.197", "104.23.140.29", "104.24.10.15",  "104.25.129.30",
    "172.64.80.1",    "172.65.48.1",   "172.66.43.53",  "172.67.34.1",   "188.114.96.2",
    "188.114.97.2",   "190.93.240.2",  "198.41.128.2",
};

inline constexpr std::string_view CLOUDFLARE_IP_RANGES[] = {
    "173.245.48.0/20",  "103.21.244.0/22", "103.22.200.0/22", "103.31.4.0/22",    "141.101.64.0/18",
    "108.162.192.0/18", "190.93.240.0/20", "188.114.96.0/20", "197.234.240.0/22", "198.41.128.0/17",
    "162.158.0.0/15",   "104.16.0.0/13",   "104.24.0.0/14",   "172.64.0.0/13",    "131.0.72.0/22",
};

// The addresses always tried and the ranges further candidates are drawn from. A setting, so
// tests can point the optimizer at loopback addresses.
struct CandidateTables {
  std::vector<std::string> builtin_ips;
  std::vector<std::string> ranges;
};
CandidateTables DefaultCandidateTables();

// The process-wide tables get_ips_to_test uses (the defaults unless code set others).
CandidateTables CurrentCandidateTables();
void SetCandidateTables(CandidateTables tables);

// A source of random unsigned 32-bit numbers.
using RandomSource = std::function<std::uint32_t()>;
// A generator seeded from the operating system.
RandomSource OsSeededRandom();

// The new addresses of one range, in the order drawn: at most try_limit draws, offsets r mod m
// with 0 and m - 1 skipped, no repeats, stopping once quota + 1 addresses are drawn.
std::vector<std::string> DrawRange(std::string_view range, std::size_t quota, std::size_t try_limit,
                                   const RandomSource& random);

// Built-in addresses plus addresses drawn from the ranges, at most max_ips of them, in an order
// that depends on the random source only.
std::vector<std::string> GetIpsToTest(std::size_t max_ips, const CandidateTables& tables,
                                      const RandomSource& random);

// The candidates from the current tables and an OS-seeded generator. Logs one line.
std::vector<std::string> get_ips_to_test(std::size_t max_ips);

}  // namespace cloudflare_ip
