/*
 * Checks a generated fixture table against the fixture folder on disk. Every regular file must be
 * found under its "/"-rooted path and decompress to identical bytes, and the table must hold no
 * other entries. Near-miss paths must find nothing, and undecodable bytes must give the
 * damaged-file error.
 */
#include "assetgen/asset_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace assetgen_fixture {
const assetgen::AssetTable& Table();
}

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetTable, EveryFixtureFileComesBackByteForByte) {
  const fs::path root = ASSETGEN_FIXTURE_DIR;
  const auto& table = assetgen_fixture::Table();
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Keys are "/" plus the forward-slash relative path, the table's path form, e.g.
    // root/assets/app.js becomes "/assets/app.js".
    const std::string key = "/" + fs::relative(e.path(), root).generic_string();
    const auto* entry = table.Find(key);
    ASSERT_NE(entry, nullptr) << key;
    auto bytes = assetgen::Decompress(*entry);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, ReadFile(e.path())) << key;
  }
  // With every file found, an equal count rules out extra entries in the table.
  EXPECT_EQ(table.Entries().size(), files);
}

TEST(AssetTable, OtherPathsMiss) {
  const auto& table = assetgen_fixture::Table();
  for (const char* path : {"", "/", "index.html", "/index.htm", "/index.html/", "/assets",
                           "/assets/", "/Assets/app.js", "/assets/app.js.map", "/zzz"}) {
    EXPECT_EQ(table.Find(path), nullptr) << path;
  }
}

TEST(AssetTable, DamagedBytesAreAnError) {
  const assetgen::AssetEntry broken{"/x", "not brotli at all", 10};
  auto got = assetgen::Decompress(broken);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "embedded file /x is damaged");
}

}  // namespace
