/*
 * Builds the list of edge IPv4 addresses to probe from built-in addresses plus random host
 * addresses drawn from CIDR ranges, then deduplicates, shuffles and cuts the list to the requested
 * count. The tables are process-wide and guarded by a mutex; readers get a copy, so the lock is
 * never held while drawing. GetIpsToTest takes its tables and random source as arguments;
 * get_ips_to_test passes in the current tables and an OS-seeded generator.
 */
#include "cloudflare_ip/candidates.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_set>

#include "desktop/log.h"

namespace cloudflare_ip {
namespace {

std::mutex tables_mutex;
// The function-local static is built from the defaults on first use; reads and writes go through
// tables_mutex.
CandidateTables& Tables() {
  static CandidateTables tables = DefaultCandidateTables();
  return tables;
}

// Saturates at the maximum instead of wrapping, so a huge max_ips cannot turn the try limit into a
// small number.
std::size_t SaturatingMul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
    return std::numeric_limits<std::size_t>::max();
  }
  return a * b;
}
std::size_t SaturatingAdd(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

// Returns the address in host byte order so that masking and adding offsets work arithmetically.
std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  std::string s(text);
  in_addr addr{};
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

// Accepts an optional '+' and a decimal value up to 255; DrawRange then rejects anything of 32 or
// more.
std::optional<unsigned> ParsePrefix(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

std::string Dotted(std::uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string(addr >> 16 & 0xFF) + "." +
         std::to_string(addr >> 8 & 0xFF) + "." + std::to_string(addr & 0xFF);
}

}  // namespace

CandidateTables DefaultCandidateTables() {
  CandidateTables t;
  for (auto ip : BUILTIN_CLOUDFLARE_IPS) t.builtin_ips.emplace_back(ip);
  for (auto range : CLOUDFLARE_IP_RANGES) t.ranges.emplace_back(range);
  return t;
}

CandidateTables CurrentCandidateTables() {
  std::lock_guard lock(tables_mutex);
  return Tables();
}

void SetCandidateTables(CandidateTables tables) {
  std::lock_guard lock(tables_mutex);
  Tables() = std::move(tables);
}

// The engine sits behind a shared_ptr, so copies of the returned RandomSource advance one shared
// sequence; it is seeded with eight words from std::random_device.
RandomSource OsSeededRandom() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine] { return static_cast<std::uint32_t>((*engine)()); };
}

// Draws distinct host addresses from one CIDR range, wanting quota + 1 of them. It gives up after
// try_limit tries, or once every drawable offset has come up. A malformed range gives an empty
// list.
std::vector<std::string> DrawRange(std::string_view range, std::size_t quota, std::size_t try_limit,
                                   const RandomSource& random) {
  const auto slash = range.find('/');
  if (slash == std::string_view::npos) return {};
  const auto base = ParseIpv4(range.substr(0, slash));
  const auto prefix = ParsePrefix(range.substr(slash + 1));
  if (!base || !prefix || *prefix >= 32) return {};
  const std::uint32_t mask = static_cast<std::uint32_t>((std::uint64_t{1} << (32 - *prefix)) - 1);
  const std::uint32_t network = *base & ~mask;
  const std::size_t wanted = SaturatingAdd(quota, 1);
  // Offsets 1 to m - 2 can be drawn; once all are, further tries could only repeat them.
  const std::size_t drawable = mask >= 3 ? mask - 2 : 0;
  if (drawable == 0) return {};

  std::vector<std::string> drawn;
  std::unordered_set<std::uint32_t> seen;
  for (std::size_t tries = 0; tries < try_limit; ++tries) {
    // random() % mask yields 0 to mask - 1, and rejecting the two ends leaves 1 to mask - 2. In a
    // /24 (mask 255) that is .1 through .253; /31 and /32 draw nothing.
    const std::uint32_t offset = random() % mask;
    if (offset == 0 || offset == mask - 1) continue;
    const std::uint32_t candidate = network + offset;
    // A repeated address still uses up a try.
    if (!seen.insert(candidate).second) continue;
    drawn.push_back(Dotted(candidate));
    if (drawn.size() >= wanted || drawn.size() == drawable) break;
  }
  return drawn;
}

std::vector<std::string> GetIpsToTest(std::size_t max_ips, const CandidateTables& tables,
                                      const RandomSource& random) {
  std::vector<std::string> list;
  std::unordered_set<std::string> members;
  const auto insert = [&](const std::string& ip) {
    if (members.insert(ip).second) list.push_back(ip);
  };
  for (const auto& ip : tables.builtin_ips) insert(ip);

  if (list.size() < max_ips && !tables.ranges.empty()) {
    // quota uses integer division. Example: max_ips 100, 10 built-ins and 3 ranges give quota 30
    // and try_limit 93, so each range offers up to 31 addresses until the list holds 100.
    const std::size_t quota = (max_ips - list.size()) / tables.ranges.size();
    const std::size_t try_limit = SaturatingAdd(SaturatingMul(3, quota), 3);
    for (const auto& range : tables.ranges) {
      for (const auto& ip : DrawRange(range, quota, try_limit, random)) {
        insert(ip);
        if (list.size() >= max_ips) break;
      }
      if (list.size() >= max_ips) break;
    }
  }

  // A hash set's order: no caller may rely on the built-ins coming first.
  for (std::size_t i = list.size(); i > 1; --i) {
    // Fisher–Yates shuffle, driven by the same random source.
    std::swap(list[i - 1], list[random() % i]);
  }
  // The built-ins alone can exceed max_ips; cutting after the shuffle makes the dropped entries
  // random.
  if (list.size() > max_ips) list.resize(max_ips);
  return list;
}

std::vector<std::string> get_ips_to_test(std::size_t max_ips) {
  // Works on a snapshot of the tables, so a concurrent SetCandidateTables does not affect this
  // draw.
  auto list = GetIpsToTest(max_ips, CurrentCandidateTables(), OsSeededRandom());
  DLOG_INFO(desktop::log::kCloudflareIp, "Generated {} unique IPs for testing", list.size());
  return list;
}

}  // namespace cloudflare_ip
