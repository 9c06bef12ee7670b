/*
 * Decides the scheme's answer without Qt. Serve refuses every method except an exact "GET". It
 * maps an empty path or "/" to /index.html and falls back to index.html for misses without an
 * extension. It then decompresses the entry, types it by extension and passes HTML through
 * WithContentSecurityPolicy. MimeTypeFor matches the last extension of the final path segment
 * against a fixed table, ignoring ASCII case.
 */
#include "asset_server.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "csp.h"

namespace shell {

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html"},     {".htm", "text/html"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},       {".json", "application/json"},
      {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},      {".webp", "image/webp"},
      {".ico", "image/x-icon"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"},   {".ttf", "font/ttf"},
      {".otf", "font/otf"},       {".eot", "application/vnd.ms-fontobject"},
      {".txt", "text/plain"},     {".wasm", "application/wasm"},
  }};
  const size_t slash = path.rfind('/');
  // Only the final segment counts, so the dot in "/dir.d/noext" is not an extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return "application/octet-stream";
  }
  // The extension keeps its dot and is the last one only: "a.min.js" gives ".js".
  const std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (base::AsciiEqualFold(e, ext)) {
      return type;
    }
  }
  return "application/octet-stream";
}

AssetResponse AssetServer::Serve(std::string_view method, std::string_view path) const {
  AssetResponse r;
  // The comparison is case-sensitive, so "get" and "HEAD" are both refused.
  if (method != "GET") {
    r.status = AssetResponse::Status::kMethodNotAllowed;
    return r;
  }
  std::string_view key = path.empty() ? "/" : path;
  if (key == "/") {
    key = "/index.html";
  }
  const assetgen::AssetEntry* entry = table_.Find(key);
  if (!entry) {
    const size_t slash = key.rfind('/');
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so `last` is the whole key.
    const std::string_view last = key.substr(slash + 1);
    if (last.find('.') != std::string_view::npos) {
      // The status is still the default kNotFound.
      return r;  // a file that is not there
    }
    key = "/index.html";
    entry = table_.Find(key);
    if (!entry) {
      return r;
    }
  }
  auto bytes = assetgen::Decompress(*entry);
  if (!bytes) {
    // A stored entry that fails to decompress is reported as kFailed, not as not found.
    r.status = AssetResponse::Status::kFailed;
    return r;
  }
  r.status = AssetResponse::Status::kOk;
  // The type comes from the key after any fallback, so "/main" is served as text/html.
  r.mime = std::string(MimeTypeFor(key));
  r.body = r.mime == "text/html" ? WithContentSecurityPolicy(*bytes) : std::move(*bytes);
  return r;
}

}  // namespace shell
