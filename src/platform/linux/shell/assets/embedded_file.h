#pragma once
// A file built into the executable at build time (see cmake/UiAssets.cmake).
#include <span>
#include <string_view>

namespace murmurly::assets {

struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated: "assets/main-1234.js"
  std::span<const unsigned char> bytes;
};

}  // namespace murmurly::assets
