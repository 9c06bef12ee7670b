/*
 * Adapts the relay for the command table: the relay's error text passes through unchanged, and its
 * JSON answer text is wrapped as a JSON string value.
 */
#include "cf_proxy/commands.h"

#include "cf_proxy/relay.h"

namespace cf_proxy::commands {

std::expected<nlohmann::json, std::string> cf_proxy_request(
    const std::string& url, const std::string& cf_ip, const std::string& method,
    const std::optional<std::string>& body,
    const std::optional<std::map<std::string, std::string>>& headers) {
  auto answer = cf_proxy::cf_proxy_request(url, cf_ip, method, body, headers);
  if (!answer) return std::unexpected(answer.error());
  // A json built from a std::string is a string value, so the page receives the text rather than a
  // parsed object.
  return nlohmann::json(std::move(*answer));
}

}  // namespace cf_proxy::commands
