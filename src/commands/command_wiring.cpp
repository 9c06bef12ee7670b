/*
 * Builds the table that binds each command slot in CommandBodies to its implementation. Most slots
 * take a function directly. Two slots get small lambdas that adapt their arguments to the shape
 * the target function expects. The caller gets the filled table by value.
 */
#include "cf_proxy/commands.h"
#include "cloudflare_ip/commands.h"
#include "commands/command_bodies.h"
#include "commands/connect_commands.h"
#include "commands/diagnostics_commands.h"
#include "commands/rule_commands.h"
#include "commands/speed_commands.h"
#include "commands/system_proxy_commands.h"
#include "crypto/commands.h"

namespace desktop {

CommandBodies DefaultCommandBodies() {
  CommandBodies bodies;
  bodies.start_proxy = start_proxy;
  bodies.stop_proxy = stop_proxy;
  bodies.check_proxy_status = check_proxy_status;
  bodies.get_connect_status = get_connect_status;
  bodies.get_proxy_status_info = get_proxy_status_info;
  bodies.get_upload_speed = get_upload_speed;
  bodies.get_download_speed = get_download_speed;
  bodies.node_speed_test = node_speed_test;
  bodies.net_reach_test = net_reach_test;
  bodies.enable_route_rule = enable_route_rule;
  bodies.disable_route_rule = disable_route_rule;
  bodies.set_system_proxy = set_system_proxy;
  bodies.unset_system_proxy = unset_system_proxy;
  bodies.get_system_proxy_status = get_system_proxy_status;
  bodies.get_system_proxy_config = get_system_proxy_config;
  // The slot passes seven loose arguments, but optimize_cloudflare_ip takes them as one braced
  // aggregate. The braced list is positional, so the order here must match the field order of that
  // aggregate: reordering either one silently swaps values of the same type, such as max_ips and
  // test_count.
  bodies.optimize_cloudflare_ip = [](const std::string& domain, std::uint16_t port,
                                     std::uint64_t test_timeout, std::size_t max_ips,
                                     std::size_t test_count, std::uint64_t cache_ttl,
                                     bool disable_cache, AppHandle* app) {
    return cloudflare_ip::commands::optimize_cloudflare_ip(
        {domain, port, test_timeout, max_ips, test_count, cache_ttl, disable_cache}, app);
  };
  bodies.get_optimized_ip = cloudflare_ip::commands::get_optimized_ip;
  bodies.get_all_optimized_ips = cloudflare_ip::commands::get_all_optimized_ips;
  bodies.clear_ip_cache = cloudflare_ip::commands::clear_ip_cache;
  // The slot receives the Cloudflare address as an IpLiteral, while cf_proxy_request takes plain
  // text. The lambda passes only the literal's text member and forwards every other argument
  // unchanged.
  bodies.cf_proxy_request = [](const std::string& url, const IpLiteral& cf_ip,
                               const std::string& method, const std::optional<std::string>& body,
                               const std::optional<std::map<std::string, std::string>>& headers) {
    return cf_proxy::commands::cf_proxy_request(url, cf_ip.text, method, body, headers);
  };
  bodies.decrypt_response = crypto::commands::decrypt_response;
  bodies.encrypt_data = crypto::commands::encrypt_data;
  return bodies;
}

}  // namespace desktop
