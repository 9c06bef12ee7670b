/*
 * Prepares the server text for the core. ServerTextFromConfig takes the first element when the
 * text is a JSON array of strings, and the whole text otherwise. WithPorts then runs
 * ensure_port_for_url, which splits the text on commas and passes each entry to
 * EnsurePortForEntry.
 */
#include "server_text.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/authority.h"
#include "base/utf8.h"
#include "desktop/log.h"

namespace desktop {
namespace {

constexpr std::string_view kDefaultPort = "443";

// The entry with its port added when its authority names none.
std::string EnsurePortForEntry(std::string_view entry) {
  const std::size_t scheme_end = entry.find("://");
  if (scheme_end == std::string_view::npos) return std::string(entry);
  const std::size_t start = scheme_end + 3;
  std::size_t end = entry.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = entry.size();
  // The port follows the host, an IPv6 literal's only right after its "]".
  const auto port = base::SplitAuthority(entry.substr(start, end - start)).port;
  std::string out(entry.substr(0, end));
  if (!port) {
    out += ':';
    out += kDefaultPort;
  } else if (port->empty()) {
    out += kDefaultPort;
  }
  out += entry.substr(end);
  return out;
}

std::string WithPorts(std::string_view text) {
  std::string out = ensure_port_for_url(text);
  if (out != text) DLOG_INFO(log::kApp, "自动添加端口，最终地址: {}", out);
  return out;
}

}  // namespace

std::string ensure_port_for_url(std::string_view text) {
  std::string out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = text.find(',', begin);
    // Once no comma is left, comma is npos and the substring runs to the end; an empty entry
    // between two commas is copied unchanged.
    out += EnsurePortForEntry(text.substr(begin, comma - begin));
    if (comma == std::string_view::npos) break;
    out += ',';
    begin = comma + 1;
  }
  return out;
}

std::string ServerTextFromConfig(std::string_view server) {
  const std::string_view trimmed = base::TrimUnicodeSpace(server);
  // Only trimmed text that starts with "[" and ends with "]" is tried as JSON.
  if (!trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']') {
    std::vector<std::string> list;
    bool read = false;
    try {
      list = nlohmann::json::parse(trimmed).get<std::vector<std::string>>();
      read = true;
    } catch (const nlohmann::json::exception& e) {
      DLOG_INFO(log::kApp, "JSON解析失败，当作普通字符串处理: {}", e.what());
    }
    if (read && list.empty()) {
      DLOG_INFO(log::kApp, "服务器列表为空，使用空字符串");
      return {};
    }
    if (read) {
      DLOG_INFO(log::kApp, "解析到 {} 个服务器地址，使用第一个: {}", list.size(), list.front());
      // Only the first address is used; the rest of the list is dropped.
      return WithPorts(list.front());
    }
  }
  return WithPorts(server);
}

}  // namespace desktop
