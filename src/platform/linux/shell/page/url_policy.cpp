/*
 * Checks an address in steps, from cheap text tests to a full parse, and returns it unchanged or
 * an error that quotes it with the reason.
 */
#include "platform/linux/shell/page/url_policy.h"

#include <glib.h>
#include <fmt/format.h>

#include "platform/linux/gobject_ptr.h"

namespace murmurly::platform::gtk {

Result<std::string> checked_browser_url(std::string_view url) {
  const std::string text(url);
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("cannot open \"{}\" in the browser: {}", text, why));
  };
  if (text.empty()) return refuse("the address is empty");
  // Control characters would let one address smuggle another past the check.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return refuse("the address contains control characters");
  }
  GError* raw_error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &raw_error);
  GErrorPtr error(raw_error);
  if (!uri) return refuse(error ? error->message : "not a valid address");
  // The strings belong to `uri`, so they are copied before it is released; a missing part becomes
  // an empty string.
  const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  if (g_ascii_strcasecmp(scheme.c_str(), "https") != 0) return refuse("only https: addresses can be opened");
  // An address such as "https:page" has the right scheme but no host, so the scheme test alone
  // would let it through.
  if (host.empty()) return refuse("the address names no host");
  return text;
}

}  // namespace murmurly::platform::gtk
