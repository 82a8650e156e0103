/*
 * Builds the addresses, the authorization header and the status texts used by requests to the
 * account API.
 */
#include "account/api.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/http.h"
#include "common/text.h"

namespace murmurly::auth {

namespace {

// Paths start with their own slash, so "base//" joined with "/v1/x" gives "base/v1/x".
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string api_base() {
  const char* configured = std::getenv("HOLLOWPEAK_API_BASE");
  if (configured && text::is_valid_utf8(configured)) return configured;
  return MURMURLY_API_BASE_URL;
}

std::string api_url(std::string_view base, std::string_view path) {
  return fmt::format("{}{}", without_trailing_slashes(base), path);
}

std::string login_url() { return api_url(MURMURLY_WEB_ORIGIN, "/login?from=murmurly"); }

Result<std::pair<std::string, std::string>> bearer_authorization(std::string_view key) {
  for (unsigned char c : key) {
    // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and refused here.
    if (c < 0x20 || c == 0x7F) return fail("API key must not contain control characters");
  }
  return std::pair<std::string, std::string>{"Authorization", fmt::format("Bearer {}", key)};
}

std::string status_with_reason(long status) {
  std::string known = http::status_text(status);
  // A space means a reason phrase follows the number; without one the placeholder is added.
  if (known.find(' ') != std::string::npos) return known;
  return fmt::format("{} <unknown status code>", known);
}

}  // namespace murmurly::auth
