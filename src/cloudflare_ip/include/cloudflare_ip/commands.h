#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cloudflare_ip/optimizer.h"
#include "desktop/app_handle.h"

// The optimizer as the command table and the start-up call it. Answers are JSON with their
// members in field order (hence ordered_json); errors are the rejection texts.
namespace cloudflare_ip::commands {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

Answer optimize_cloudflare_ip(const OptimizeArgs& args, desktop::AppHandle* app);
Answer get_optimized_ip(const std::string& domain);
Answer get_all_optimized_ips(const std::string& domain);
Answer clear_ip_cache(desktop::AppHandle* app);

}  // namespace cloudflare_ip::commands

namespace cloudflare_ip {

// Start-up: raises the descriptor limit for the probes and loads the cache file.
std::expected<void, std::string> init(desktop::AppHandle* app);
std::expected<void, std::string> save_cache_to_file(desktop::AppHandle* app);
std::expected<std::filesystem::path, std::string> get_cache_file_path(desktop::AppHandle* app);

}  // namespace cloudflare_ip
