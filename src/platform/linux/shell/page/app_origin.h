#pragma once
// The application's own origin. Pages are served from memory under
// murmurly://app/ so they get a stable, private origin (local storage, secure
// context) that no web site and no local file shares.
#include <optional>
#include <string>
#include <string_view>

namespace murmurly::platform::gtk {

inline constexpr std::string_view kAppScheme = "murmurly";
inline constexpr std::string_view kAppOriginPrefix = "murmurly://app/";

// Sent with every response of the origin: only the application's own files
// may run or be loaded, nothing may frame the pages.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

std::string app_page_uri(std::string_view page);

bool is_app_uri(std::string_view uri);

// "murmurly://app/assets/a.js?v=1#top" -> "assets/a.js"; nullopt for any other
// origin. Percent-escapes are decoded; a path that leaves the origin root is refused.
std::optional<std::string> asset_path_of(std::string_view uri);

}  // namespace murmurly::platform::gtk
