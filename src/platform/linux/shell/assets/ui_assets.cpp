#include "ui_assets.h"

#include "asset_table.h"

namespace murmurly {
namespace assets {
// Generated at build time from the built pages.
std::span<const EmbeddedFile> embedded_ui_files();
}  // namespace assets

const platform::PageAsset* find_ui_asset(std::string_view path) {
  static const assets::AssetTable table(assets::embedded_ui_files());
  return table.find(path);
}

}  // namespace murmurly
