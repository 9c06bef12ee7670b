#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace assetgen {

// One embedded file: its path from "/" and its bytes, Brotli-compressed.
struct AssetEntry {
  std::string_view path;
  std::string_view compressed;
  std::size_t size;  // decompressed length
};

// A generated, read-only table of files, sorted by path.
class AssetTable {
 public:
  constexpr explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The entry for `path` (as "/assets/x.js"), or nullptr when there is none.
  const AssetEntry* Find(std::string_view path) const;
  std::span<const AssetEntry> Entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The entry's original bytes.
std::expected<std::string, std::string> Decompress(const AssetEntry& entry);

}  // namespace assetgen
