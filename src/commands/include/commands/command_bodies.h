#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/proxy_config.h"
#include "commands/state.h"
#include "desktop/app_handle.h"

namespace desktop {

// What a command body gives back: the JSON result (null for commands that only act), or the text
// the page's call is rejected with, unchanged.
using CommandResult = std::expected<nlohmann::json, std::string>;
// The same for bodies whose JSON objects must keep their member order.
using OrderedResult = std::expected<nlohmann::ordered_json, std::string>;

// An address the dispatcher has already checked with inet_pton rules (no brackets, no zone).
// `text` is the address in its canonical printed form.
struct IpLiteral {
  std::string text;
  bool v6 = false;
};

// The bodies the dispatcher calls, one slot per command, arguments already decoded and typed.
// A body is a plain function; an empty slot makes the dispatcher reject that command with a text
// naming it. Bodies may block (task commands run on a pool) except the inline ones (13, 14, 15,
// 17, 18), which run on the GUI thread and must stay short.
struct CommandBodies {
  // 1-5: connection and status.
  std::function<CommandResult(const ProxyConfig& config, const ProxyState&)> start_proxy;
  std::function<CommandResult(const ProxyState&)> stop_proxy;
  std::function<CommandResult(const ProxyState&)> check_proxy_status;  // bool
  std::function<CommandResult()> get_connect_status;                   // i32 0..3
  std::function<CommandResult()> get_proxy_status_info;                // text
  // 6-7: speeds (i64 bytes per second); run on the quick pool.
  std::function<CommandResult()> get_upload_speed;
  std::function<CommandResult()> get_download_speed;
  // 8-9: diagnostics; the answer is the core's reply as a JSON string.
  std::function<CommandResult(const std::string& json_str)> node_speed_test;
  std::function<CommandResult(const std::string& json_str)> net_reach_test;
  // 10-11: route rules.
  std::function<CommandResult(const std::string& rule_path)> enable_route_rule;
  std::function<CommandResult()> disable_route_rule;
  // 12-15: edge address optimizer. `app` may be null when no handle was given to the dispatcher.
  std::function<OrderedResult(const std::string& domain, std::uint16_t port,
                              std::uint64_t test_timeout_ms, std::size_t max_ips,
                              std::size_t test_count, std::uint64_t cache_ttl_s, bool disable_cache,
                              AppHandle* app)>
      optimize_cloudflare_ip;
  std::function<OrderedResult(const std::string& domain)> get_optimized_ip;
  std::function<OrderedResult(const std::string& domain)> get_all_optimized_ips;
  std::function<OrderedResult(AppHandle* app)> clear_ip_cache;
  // 16: relay through an edge address.
  std::function<CommandResult(const std::string& url, const IpLiteral& cf_ip,
                              const std::string& method, const std::optional<std::string>& body,
                              const std::optional<std::map<std::string, std::string>>& headers)>
      cf_proxy_request;
  // 17-18: payload crypto.
  std::function<CommandResult(const std::string& encrypted_data)> decrypt_response;
  std::function<CommandResult(const std::string& data)> encrypt_data;
  // 19-22: system proxy.
  std::function<CommandResult(const std::string& host, std::uint16_t port)> set_system_proxy;
  std::function<CommandResult()> unset_system_proxy;
  std::function<CommandResult()> get_system_proxy_status;  // bool
  std::function<CommandResult()> get_system_proxy_config;  // text or null
};

// The bodies present in this build, wired in command_wiring.cpp. A body file adds its functions
// there (one line per command).
CommandBodies DefaultCommandBodies();

}  // namespace desktop
