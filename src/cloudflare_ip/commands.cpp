#include "cloudflare_ip/commands.h"

#include "cloudflare_ip/probe_runtime.h"

namespace cloudflare_ip::commands {

Answer optimize_cloudflare_ip(const OptimizeArgs& args, desktop::AppHandle*) {
  auto ranking = IP_CACHE().Optimize(args);
  if (!ranking) return std::unexpected(ranking.error());
  return ToJson(*ranking);
}

Answer get_optimized_ip(const std::string& domain) {
  auto ip = IP_CACHE().GetOptimizedIp(domain);
  if (!ip) return std::unexpected(ip.error());
  return nlohmann::ordered_json(std::move(*ip));
}

Answer get_all_optimized_ips(const std::string& domain) {
  auto list = IP_CACHE().GetAllOptimizedIps(domain);
  if (!list) return std::unexpected(list.error());
  return ToJson(*list);
}

Answer clear_ip_cache(desktop::AppHandle*) {
  auto cleared = IP_CACHE().ClearIpCache();
  if (!cleared) return std::unexpected(cleared.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace cloudflare_ip::commands

namespace cloudflare_ip {

std::expected<void, std::string> init(desktop::AppHandle*) {
  RaiseOpenFileLimit();
  return IP_CACHE().Init();
}

std::expected<void, std::string> save_cache_to_file(desktop::AppHandle*) {
  return IP_CACHE().SaveCacheToFile();
}

std::expected<std::filesystem::path, std::string> get_cache_file_path(desktop::AppHandle*) {
  return IP_CACHE().GetCacheFilePath();
}

}  // namespace cloudflare_ip
