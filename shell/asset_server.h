#pragma once

#include <string>
#include <string_view>

#include "assetgen/asset_table.h"

namespace shell {

// What the `app` scheme answers for one request, decided without Qt so it can be tested alone.
struct AssetResponse {
  enum class Status { kOk, kNotFound, kMethodNotAllowed, kFailed };
  Status status = Status::kNotFound;
  std::string mime;
  std::string body;
};

class AssetServer {
 public:
  explicit AssetServer(const assetgen::AssetTable& table) : table_(table) {}

  // `path` is the URL's path (no query). GET only. A miss whose last segment has no "." is a
  // history route and gets index.html; every HTML document carries the content security policy.
  AssetResponse Serve(std::string_view method, std::string_view path) const;

 private:
  const assetgen::AssetTable& table_;
};

// Content type by the file name's extension; application/octet-stream when unknown.
std::string_view MimeTypeFor(std::string_view path);

}  // namespace shell
