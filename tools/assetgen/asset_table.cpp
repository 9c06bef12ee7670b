/*
 * Finds embedded files by path with a binary search over the sorted entry table, and restores each
 * file's bytes with Brotli, accepting only output of exactly the recorded length.
 */
#include "assetgen/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace assetgen {

const AssetEntry* AssetTable::Find(std::string_view path) const {
  // lower_bound needs entries_ sorted by path; it returns the first entry not less than path, so a
  // hit with a different path means absent.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) {
    return nullptr;
  }
  return &*it;
}

std::expected<std::string, std::string> Decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  size_t out_size = out.size();
  const auto result = BrotliDecoderDecompress(
      entry.compressed.size(), reinterpret_cast<const uint8_t*>(entry.compressed.data()), &out_size,
      reinterpret_cast<uint8_t*>(out.data()));
  // A length mismatch also counts as damage, so short output is never returned as the file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.size) {
    return std::unexpected("embedded file " + std::string(entry.path) + " is damaged");
  }
  return out;
}

}  // namespace assetgen
