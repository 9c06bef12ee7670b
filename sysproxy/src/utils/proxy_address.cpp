#include "proxy_address.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "base/ascii.h"

namespace sysproxy {
namespace {

std::string_view Range(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

// Digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The host and port of "http://" + text read as a URL, or nothing when that is no valid URL
// with a host (an empty host, a port above 65535, characters a URL cannot hold).
std::optional<ProxyAddress> ParseAsUrl(std::string_view text) {
  // As URL parsers do: blanks and controls around the text go, tabs and line breaks inside it.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string url = "http://";
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, url.c_str(), &error_pos) != URI_SUCCESS) return std::nullopt;
  std::optional<ProxyAddress> result;
  std::string_view host = Range(uri.hostText);
  std::string_view port_text = Range(uri.portText);
  bool ip_literal = uri.hostData.ip6 != nullptr || Range(uri.hostData.ipFuture).size() > 0;
  if (!host.empty()) {
    std::optional<std::uint16_t> port = 80;
    if (!port_text.empty()) port = ParsePort(port_text, false);
    if (port) {
      std::string name(host);
      if (ip_literal) {
        name = "[" + name + "]";
      }
      // Host names compare without case, and URLs print them in lower case.
      result = ProxyAddress{base::AsciiLower(name), *port};
    }
  }
  uriFreeUriMembersA(&uri);
  return result;
}

}  // namespace

ProxyAddress parse_proxy_address(std::string_view text) {
  if (auto url = ParseAsUrl(text)) return *url;
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (auto port = ParsePort(text.substr(colon + 1), true)) {
      return {std::string(text.substr(0, colon)), *port};
    }
  }
  return {std::string(text), 80};
}

ProxyAddress ParseProxyServer(std::string_view value) {
  if (value.empty()) return {"", 0};
  if (value.find('=') == std::string_view::npos) return parse_proxy_address(value);

  std::optional<std::string_view> chosen;
  std::optional<std::string_view> first;
  std::size_t start = 0;
  while (true) {
    std::size_t end = value.find(';', start);
    std::string_view entry =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!first) first = entry;
    const std::string lowered = base::AsciiLower(base::TrimAscii(entry, base::kAsciiSpace));
    if (lowered.size() >= 5 && lowered.starts_with("http=")) {
      chosen = entry;
      break;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string_view entry = chosen ? *chosen : *first;
  std::size_t equals = entry.find('=');
  std::string_view address =
      equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
  return parse_proxy_address(address);
}

}  // namespace sysproxy
