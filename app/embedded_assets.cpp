/*
 * Forwards EmbeddedAssets to the table declared in web_assets.
 */
#include "app/embedded_assets.h"

namespace app {
namespace web_assets {
const assetgen::AssetTable& Table();
}

const assetgen::AssetTable& EmbeddedAssets() { return web_assets::Table(); }

}  // namespace app
