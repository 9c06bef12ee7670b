// Writes every file of the page the program embeds under a folder, as the program serves it, so
// a check of a build can read the page that ships rather than the folder it was made from.
//   dump_embedded_assets <folder>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/embedded_assets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dump_embedded_assets <folder>\n";
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  for (const assetgen::AssetEntry& entry : app::EmbeddedAssets().Entries()) {
    auto bytes = assetgen::Decompress(entry);
    if (!bytes) {
      std::cerr << entry.path << ": " << bytes.error() << "\n";
      return 1;
    }
    // Paths start with "/"; the table never holds ".." (it is made from a build folder).
    const std::filesystem::path file = root / std::filesystem::path(entry.path).relative_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out) {
      std::cerr << file.string() << ": cannot write\n";
      return 1;
    }
  }
  return 0;
}
