#pragma once
// Looks up embedded files by path and tells the type the web view needs.
#include <span>
#include <string_view>
#include <vector>

#include "embedded_file.h"
#include "platform/shell.h"

namespace murmurly::assets {

// The MIME type for a file name, by its extension (case-insensitive); unknown
// types are served as opaque bytes.
std::string_view mime_type_for(std::string_view path);

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedFile> files);

  // nullptr for a path that names no file.
  const platform::PageAsset* find(std::string_view path) const;
  std::span<const platform::PageAsset> all() const { return assets_; }

 private:
  std::vector<platform::PageAsset> assets_;  // sorted by path
};

}  // namespace murmurly::assets
