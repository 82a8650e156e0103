/*
 * Builds a table of embedded files sorted by path and answers lookups by exact path. The
 * constructor gives each file a MIME type derived from its extension and sorts once; the binary
 * search in the lookup relies on that order.
 */
#include "asset_table.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace murmurly::assets {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: in "v1.2/readme" the dot is at 2 and the
  // slash at 4, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(path.substr(dot + 1));
  // The known extensions are lower case, so "PNG" has to become "png" to match. Taking unsigned
  // char keeps std::tolower defined for bytes above 127.
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

AssetTable::AssetTable(std::span<const EmbeddedFile> files) {
  assets_.reserve(files.size());
  for (const EmbeddedFile& file : files) {
    assets_.push_back(platform::PageAsset{file.path, mime_type_for(file.path), file.bytes});
  }
  // The sort is not stable: with duplicate paths, which one find() returns is unspecified.
  std::ranges::sort(assets_, {}, &platform::PageAsset::path);
}

const platform::PageAsset* AssetTable::find(std::string_view path) const {
  auto it = std::ranges::lower_bound(assets_, path, {}, &platform::PageAsset::path);
  // lower_bound stops at the first path not less than the one asked for, which may be another file
  // or the end.
  return it != assets_.end() && it->path == path ? &*it : nullptr;
}

}  // namespace murmurly::assets
