#pragma once
// The application's web pages (ui/), built and embedded into the executable.
#include <string_view>

#include "platform/shell.h"

namespace murmurly {

// "index.html", "overlay.html", "assets/index-1234.js"; nullptr when the
// pages contain no such file.
const platform::PageAsset* find_ui_asset(std::string_view path);

}  // namespace murmurly
