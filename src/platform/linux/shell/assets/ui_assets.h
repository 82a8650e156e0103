#pragma once
// The application's web pages (ui/), built and embedded into the executable.
#include <span>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace murmurly {

// "index.html", "assets/index-1234.js"; nullptr when the pages contain no
// such file.
const platform::PageAsset* find_ui_asset(std::string_view path);

// The faces of the pages' Inter that the overlay draws with (regular and
// medium, Latin and extended Latin), as the pages carry them (WOFF2).
std::vector<std::span<const unsigned char>> overlay_font_files();

}  // namespace murmurly
