#include "platform/linux/shell/page/app_origin.h"

#include <glib.h>

#include "platform/linux/gobject_ptr.h"

namespace murmurly::platform::gtk {

std::string app_page_uri(std::string_view page) {
  return std::string(kAppOriginPrefix) + std::string(page);
}

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOriginPrefix);
}

std::optional<std::string> asset_path_of(std::string_view uri) {
  if (!is_app_uri(uri)) return std::nullopt;
  std::string_view path = uri.substr(kAppOriginPrefix.size());
  path = path.substr(0, path.find_first_of("?#"));
  GCharPtr decoded(g_uri_unescape_string(std::string(path).c_str(), nullptr));
  if (!decoded) return std::nullopt;  // a broken escape such as "%zz"
  std::string result(decoded.get());
  // Assets are looked up by exact name, so ".." can reach nothing; refusing it
  // keeps the lookup from ever being mistaken for a file path.
  for (std::string_view segment : {std::string_view("../"), std::string_view("/..")}) {
    if (result.find(segment) != std::string::npos || result == "..") return std::nullopt;
  }
  return result;
}

}  // namespace murmurly::platform::gtk
