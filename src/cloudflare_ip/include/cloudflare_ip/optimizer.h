#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "cloudflare_ip/ip_cache.h"
#include "cloudflare_ip/ip_test_result.h"

namespace cloudflare_ip {

inline constexpr char kCacheFileName[] = "cloudflare_ip_cache.json";

struct OptimizeArgs {
  std::string domain;
  std::uint16_t port = 443;
  std::uint64_t test_timeout = 3000;
  std::size_t max_ips = 50;
  std::size_t test_count = 3;
  std::uint64_t cache_ttl = 86400;
  bool disable_cache = false;
};

// What the optimizer stands on; the defaults are the real ones.
struct OptimizerDeps {
  std::function<std::vector<std::string>(std::size_t max_ips)> candidates;
  std::function<std::vector<IpTestResult>(const std::vector<std::string>& ips,
                                          const std::string& domain, std::uint16_t port,
                                          std::uint64_t timeout_ms)>
      test;
  std::function<std::uint64_t()> unix_now;
  // The application data directory (created here when missing).
  std::function<std::filesystem::path()> data_dir;
  // Moves the finished temporary file over the cache file.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      replace_file;
};
OptimizerDeps DefaultOptimizerDeps();

// The edge address cache of API host names and the runs that fill it. Thread-safe; a run probes
// without holding the map lock.
class Optimizer {
 public:
  explicit Optimizer(OptimizerDeps deps = DefaultOptimizerDeps());

  std::expected<std::vector<IpTestResult>, std::string> Optimize(const OptimizeArgs& args);
  std::expected<std::string, std::string> GetOptimizedIp(const std::string& domain) const;
  std::expected<std::vector<IpTestResult>, std::string> GetAllOptimizedIps(
      const std::string& domain) const;
  std::expected<void, std::string> ClearIpCache();

  // Replaces the map with the file's content; a missing file is no error.
  std::expected<void, std::string> Init();
  // Writes the whole map; the file is replaced in one step, so a stop halfway keeps the old one.
  std::expected<void, std::string> SaveCacheToFile();
  std::expected<std::filesystem::path, std::string> GetCacheFilePath() const;

  CacheMap Snapshot() const;

 private:
  // Writes a snapshot taken under the map lock with the given ticket; tickets are written in
  // the order they were taken.
  std::expected<void, std::string> WriteSnapshot(const CacheMap& snapshot, std::uint64_t ticket);
  std::expected<void, std::string> SaveLocked(std::unique_lock<std::mutex>& map_lock);

  OptimizerDeps deps_;
  mutable std::mutex mutex_;
  CacheMap cache_;
  std::uint64_t next_ticket_ = 0;

  std::mutex write_mutex_;
  std::condition_variable write_turn_;
  std::uint64_t serving_ticket_ = 0;
};

// The process's optimizer, holding the process-wide cache.
Optimizer& IP_CACHE();

}  // namespace cloudflare_ip
