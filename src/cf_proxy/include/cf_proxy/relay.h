#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cf_proxy {

// Limits and trust of the relay. A setting, so tests can shorten the limits and add anchors.
struct RelaySettings {
  std::chrono::milliseconds connect_timeout{10'000};
  // For the whole call, redirects included.
  std::chrono::milliseconds total_timeout{60'000};
  // PEM certificates trusted besides the system store (tests add their CA here).
  std::vector<std::string> extra_root_pems;
  std::size_t max_body_bytes = std::size_t{64} << 20;
  int max_redirects = 10;
};
RelaySettings CurrentRelaySettings();
void SetRelaySettings(RelaySettings settings);

struct RelayRequest {
  std::string url;
  // An IPv4 or IPv6 address text; the connection goes there whatever the host name resolves to.
  std::string cf_ip;
  std::string method;
  std::optional<std::string> body;
  std::optional<std::map<std::string, std::string>> headers;
};

// Sends the request to the URL's host over the edge address and answers the response as the
// compact JSON text {"body":...,"status":...,"statusText":...}, for every status. Connects
// directly, never through a proxy. Errors are the texts the page sees: failures before a
// response head carry "connect error", time-outs "timeout".
std::expected<std::string, std::string> CfProxyRequest(const RelayRequest& request,
                                                       const RelaySettings& settings);

std::expected<std::string, std::string> cf_proxy_request(
    const std::string& url, const std::string& cf_ip, const std::string& method,
    const std::optional<std::string>& body,
    const std::optional<std::map<std::string, std::string>>& headers);

// The answer text for a decoded body and a status code.
std::string CfProxyResponse(std::string_view body, int status);

}  // namespace cf_proxy
