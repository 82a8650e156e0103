#pragma once
// The one web context both pages live in: persistent web data below the
// configured directory, the application's origin served from memory, and the
// settings that keep the web process small.
#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "common/result.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/shell.h"

namespace murmurly::platform::gtk {

using AssetLookup = std::function<const PageAsset*(std::string_view path)>;

struct WebEnvironment {
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitSettings> settings;
};

Result<WebEnvironment> create_web_environment(const std::string& web_data_dir, AssetLookup find_asset,
                                              bool log_console);

}  // namespace murmurly::platform::gtk
