#pragma once
// Addresses of the Hollowpeak service and the pieces every request to its API
// shares. The built-in addresses are build settings; the API address can be
// moved with HOLLOWPEAK_API_BASE (a staging server, a local mock).
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace murmurly::auth {

// HOLLOWPEAK_API_BASE exactly as set (even empty) when it is valid UTF-8,
// otherwise the built-in API endpoint. Read afresh on every call.
std::string api_base();

// `base` without its trailing '/' characters, followed by `path` ("/v1/...").
std::string api_url(std::string_view base, std::string_view path);

// The service's login page on its web site; not moved by HOLLOWPEAK_API_BASE.
std::string login_url();

// The "Authorization" header for `key`. Refuses control characters: a line
// break in a key would let it add headers of its own to the request.
Result<std::pair<std::string, std::string>> bearer_authorization(std::string_view key);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_with_reason(long status);

}  // namespace murmurly::auth
