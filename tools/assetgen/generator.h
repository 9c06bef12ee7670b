#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace assetgen {

struct TableSource {
  std::string code;                           // the generated C++ source
  std::vector<std::filesystem::path> inputs;  // every file and folder read
};

// The table of every regular file under `dir`, compressed at Brotli's highest quality. Fails
// without an index.html at the top, or when a file cannot be read.
std::expected<TableSource, std::string> GenerateTable(const std::filesystem::path& dir,
                                                      const std::string& name_space);

// std::string_view <name>() for each (name, file).
std::expected<std::string, std::string> GenerateBlobs(
    const std::vector<std::pair<std::string, std::filesystem::path>>& blobs,
    const std::string& name_space);

}  // namespace assetgen
