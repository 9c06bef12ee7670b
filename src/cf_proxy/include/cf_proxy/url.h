#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cf_proxy {

// An absolute URL parsed the way browsers parse it (WHATWG URL standard, no base URL).
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  // The serialized host: a lower-case ASCII domain, a dotted IPv4 address, "[v6]", or an opaque
  // host of a non-special scheme. Empty when the URL has none.
  std::string host;
  bool has_authority = false;
  std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The port to connect to: the URL's own, else the scheme's default.
  std::optional<std::uint16_t> EffectivePort() const;
  std::string Serialize() const;
};

// Nothing when the text is no absolute URL.
std::optional<Url> ParseUrl(std::string_view text);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> DefaultPort(std::string_view scheme);

// The URL's host as text, or nothing when the URL does not parse or has no host.
std::optional<std::string> extract_domain(std::string_view url);

}  // namespace cf_proxy
