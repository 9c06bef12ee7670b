/*
 * Forwards PlaceholderAssets to the table declared in placeholder_assets.
 */
#include "app/embedded_assets.h"

namespace app {
namespace placeholder_assets {
const assetgen::AssetTable& Table();
}

const assetgen::AssetTable& PlaceholderAssets() { return placeholder_assets::Table(); }

}  // namespace app
