/*
 * Keeps a per-host cache of ranked probe results in memory and mirrors it to a JSON file in the
 * app data folder. Optimize returns a fresh cached ranking, or it gathers candidates, probes them
 * through the injected test function, stores the result and saves; lookups read the map without
 * regard to age. A save copies the map and draws a ticket under mutex_, then writes under
 * write_mutex_ in ticket order through a temp file, fsync and rename. Readers therefore never wait
 * for the disk, and an older snapshot never lands after a newer one. Init loads the file at
 * startup, and every outside action goes through OptimizerDeps.
 */
#include "cloudflare_ip/optimizer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cloudflare_ip/candidates.h"
#include "cloudflare_ip/ip_tester.h"
#include "desktop/log.h"
#include "desktop/paths.h"

namespace cloudflare_ip {
namespace {

using desktop::log::kCloudflareIp;
namespace fs = std::filesystem;

// Renders an errno value as its strerror text followed by the number in parentheses.
std::string OsError(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
// Only codes in the generic or system category carry an errno value; other categories fall back to
// their own message.
std::string OsError(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? OsError(ec.value())
             : ec.message();
}

// A descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> WriteAllAndSync(int fd, std::string_view text) {
  // write may take fewer bytes than asked, so the loop drops what was written and retries the
  // rest. A write cut short by a signal (EINTR) is retried too.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync runs before the rename, so the new content is on disk before it replaces the old file.
  if (::fsync(fd) != 0) return std::unexpected(OsError(errno));
  return {};
}

// Syncs the folder so the rename itself is durable. A failure to open or sync is ignored, because
// the file content is already complete.
void SyncDirectory(const fs::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

}  // namespace

OptimizerDeps DefaultOptimizerDeps() {
  OptimizerDeps deps;
  deps.candidates = get_ips_to_test;
  deps.test = test_ips;
  deps.unix_now = UnixNow;
  deps.data_dir = desktop::AppDataDir;
  // On POSIX, rename replaces an existing target in one step, so readers see either the old file
  // or the new one.
  deps.replace_file = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  return deps;
}

Optimizer::Optimizer(OptimizerDeps deps) : deps_(std::move(deps)) {}

std::expected<std::vector<IpTestResult>, std::string> Optimizer::Optimize(
    const OptimizeArgs& args) {
  DLOG_INFO(kCloudflareIp,
            "domain: {}, 缓存状态 {}, port: {}, test_timeout: {}, max_ips: {}, test_count: {}, "
            "cache_ttl: {}, disable_cache: {}",
            args.domain, args.disable_cache, args.port, args.test_timeout, args.max_ips,
            args.test_count, args.cache_ttl, args.disable_cache);
  if (!args.disable_cache) {
    DLOG_INFO(kCloudflareIp, "检查缓存");
    // The cached ranking is copied out under the lock and returned after the lock is released.
    std::optional<std::vector<IpTestResult>> cached;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t now = deps_.unix_now();
      auto it = cache_.find(args.domain);
      // Freshness is judged on the stored entry and the current time alone, so the ttl passed with
      // this call does not affect a hit.
      if (it != cache_.end() && IsFresh(it->second, now)) cached = it->second.best_ips;
    }
    if (cached) {
      DLOG_INFO(kCloudflareIp, "Using cached Cloudflare IPs for {}", args.domain);
      return std::move(*cached);
    }
  } else {
    DLOG_INFO(kCloudflareIp, "缓存禁用，测试IP for {}", args.domain);
  }

  // Candidate gathering and probing run without the lock, so two calls for one host may both
  // probe.
  const auto candidates = deps_.candidates(args.max_ips);
  DLOG_INFO(kCloudflareIp, "Testing {} Cloudflare IPs for {}", candidates.size(), args.domain);
  auto ranking = deps_.test(candidates, args.domain, args.port, args.test_timeout);
  // An empty ranking leaves the old entry and the file untouched.
  if (ranking.empty()) return std::unexpected(std::string("No working Cloudflare IPs found"));

  {
    std::unique_lock lock(mutex_);
    // The time is read after probing, so last_updated marks when the ranking was ready.
    const std::uint64_t now = deps_.unix_now();
    cache_.insert_or_assign(args.domain,
                            CloudflareIpCache{args.domain, ranking, now, args.cache_ttl});
    // A failed save is only logged; the caller still gets the ranking, which is already in memory.
    if (auto saved = SaveLocked(lock); !saved) {
      DLOG_ERROR(kCloudflareIp, "Failed to save IP cache: {}", saved.error());
    }
  }
  return ranking;
}

std::expected<std::string, std::string> Optimizer::GetOptimizedIp(const std::string& domain) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(domain);
  if (it == cache_.end() || it->second.best_ips.empty()) {
    return std::unexpected(fmt::format("No optimized IP found for {}", domain));
  }
  // best_ips keeps the tester's order, so front is the best-ranked address. Age is not checked
  // here.
  return it->second.best_ips.front().ip;
}

std::expected<std::vector<IpTestResult>, std::string> Optimizer::GetAllOptimizedIps(
    const std::string& domain) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(domain);
  if (it == cache_.end() || it->second.best_ips.empty()) {
    return std::unexpected(fmt::format("No optimized IPs found for {}", domain));
  }
  return it->second.best_ips;
}

std::expected<void, std::string> Optimizer::ClearIpCache() {
  std::unique_lock lock(mutex_);
  cache_.clear();
  // Clearing also writes the empty map, so the file becomes {}.
  return SaveLocked(lock);
}

std::expected<void, std::string> Optimizer::SaveCacheToFile() {
  std::unique_lock lock(mutex_);
  return SaveLocked(lock);
}

std::expected<void, std::string> Optimizer::SaveLocked(std::unique_lock<std::mutex>& map_lock) {
  // The snapshot and its place in the write order are taken together under the map lock; the
  // file work happens after it is released, so lookups never wait for the disk.
  CacheMap snapshot = cache_;
  // Tickets are drawn in the same order as the snapshots. If snapshot A gets ticket 4 and B gets
  // ticket 5, B is written after A even when A's thread reaches the disk later.
  const std::uint64_t ticket = next_ticket_++;
  map_lock.unlock();
  return WriteSnapshot(snapshot, ticket);
}

std::expected<void, std::string> Optimizer::WriteSnapshot(const CacheMap& snapshot,
                                                          std::uint64_t ticket) {
  // Waits until every earlier ticket has been served.
  std::unique_lock turn(write_mutex_);
  write_turn_.wait(turn, [&] { return serving_ticket_ == ticket; });
  // Advances the turn on every return path, errors included; without it the next writer would wait
  // forever. It is declared after turn, so it runs while write_mutex_ is still held.
  struct NextTurn {
    Optimizer* self;
    ~NextTurn() {
      ++self->serving_ticket_;
      self->write_turn_.notify_all();
    }
  } next_turn{this};

  auto path = GetCacheFilePath();
  if (!path) return std::unexpected(path.error());
  std::string text;
  try {
    text = SerializeCacheFile(snapshot);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize cache: {}", e.what()));
  }

  // The temp file sits beside the target, so the rename stays within one file system.
  fs::path temp = *path;
  temp += ".tmp";
  {
    // O_TRUNC drops leftovers of an earlier failed attempt, and mode 0600 limits the file to its
    // owner.
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0) return std::unexpected("Failed to create cache file: " + OsError(errno));
    if (auto written = WriteAllAndSync(out.fd, text); !written) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected("Failed to write to cache file: " + written.error());
    }
  }
  // On failure the temp file is removed and the old cache file stays as it was.
  if (std::error_code ec = deps_.replace_file(temp, *path)) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected("Failed to write to cache file: " + OsError(ec));
  }
  SyncDirectory(path->parent_path());
  DLOG_INFO(kCloudflareIp, "Saved Cloudflare IP cache to file");
  return {};
}

std::expected<void, std::string> Optimizer::Init() {
  auto path = GetCacheFilePath();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A missing file, or an error while checking for it, means there is nothing to load, and counts
  // as success.
  if (!fs::exists(*path, ec) || ec) return {};

  Fd in{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected("Failed to open cache file: " + OsError(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Failed to read cache file: " + OsError(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // A file that fails to parse leaves cache_ unchanged.
  auto parsed = ParseCacheFile(text);
  if (!parsed) return std::unexpected("Failed to parse cache file: " + parsed.error());
  std::lock_guard lock(mutex_);
  // Replaces the whole map, dropping anything stored before Init.
  cache_ = std::move(*parsed);
  DLOG_INFO(kCloudflareIp, "Loaded Cloudflare IP cache from file");
  return {};
}

std::expected<fs::path, std::string> Optimizer::GetCacheFilePath() const {
  // create_directories runs on every call, so a removed folder is made again. It fails when a
  // plain file stands in its place.
  const fs::path dir = deps_.data_dir();
  if (dir.empty()) {
    return std::unexpected(std::string("Failed to get app data directory: no home directory"));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create app data directory: " + OsError(ec));
  return dir / kCacheFileName;
}

CacheMap Optimizer::Snapshot() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

// One shared instance, built on the first call; the language runs that construction once even
// under concurrent first calls.
Optimizer& IP_CACHE() {
  static Optimizer optimizer;
  return optimizer;
}

}  // namespace cloudflare_ip
