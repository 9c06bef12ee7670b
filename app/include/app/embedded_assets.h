#pragma once

#include "assetgen/asset_table.h"

namespace app {

// The web interface's files: its build output when the build has it, else the placeholder page.
const assetgen::AssetTable& EmbeddedAssets();
// The placeholder page alone (tests and benchmarks serve it whatever the build embeds).
const assetgen::AssetTable& PlaceholderAssets();

}  // namespace app
