#include "ui_assets.h"

#include "asset_table.h"

namespace murmurly {
namespace assets {
// Generated at build time from the built pages.
std::span<const EmbeddedFile> embedded_ui_files();
}  // namespace assets

namespace {

const assets::AssetTable& ui_table() {
  static const assets::AssetTable table(assets::embedded_ui_files());
  return table;
}

}  // namespace

const platform::PageAsset* find_ui_asset(std::string_view path) { return ui_table().find(path); }

std::vector<std::span<const unsigned char>> overlay_font_files() {
  // The build names each file after its face, then a hash of its bytes.
  static constexpr std::string_view kFaces[] = {"assets/inter-latin-400-normal-", "assets/inter-latin-500-normal-",
                                                "assets/inter-latin-ext-400-normal-"};
  std::vector<std::span<const unsigned char>> files;
  for (const auto& asset : ui_table().all()) {
    for (std::string_view face : kFaces) {
      if (asset.path.starts_with(face) && asset.path.ends_with(".woff2")) files.push_back(asset.bytes);
    }
  }
  return files;
}

}  // namespace murmurly
