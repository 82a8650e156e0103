#pragma once
// The Hollowpeak account: the API key in the system keyring, its check against
// the service's identity endpoint, and the account status the pages show.
// Nothing is cached: every question reads the keyring and asks the service
// again. The key itself never leaves this module towards a page or a log.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace murmurly {

struct AuthStatus {
  bool configured = false;  // a key is stored (or was passed to the check)
  bool verified = false;    // the identity endpoint accepted it just now
  std::optional<std::string> email;
};

template <>
struct JsonCodec<AuthStatus> {
  static Json write(const AuthStatus& status);
};

namespace auth {

// The identity check is a tiny GET that a healthy service answers within a
// second; the account view waits for it, so a service that accepts the
// connection and then stays silent must not keep the view waiting for ever.
// Fifteen seconds leaves room for a slow link and a cold TLS handshake.
inline constexpr std::chrono::milliseconds kVerifyTimeLimit{15'000};

struct VerifyResponse {
  std::optional<std::string> email;
};

// The stored key, or nullopt for any failure: no item, no keyring, bad secret.
std::optional<std::string> api_key_sync(platform::KeyStore* keys);

// One GET to "/v1/auth/me" with the key as bearer token. Errors: the HTTP
// client's texts, "Auth check failed: HTTP {status}", or the decode error.
Result<VerifyResponse> verify_with(std::string_view key, std::chrono::milliseconds time_limit = kVerifyTimeLimit);

// Never fails: a missing key or a failed check shows in the flags.
AuthStatus auth_status(platform::KeyStore* keys);

// Trims Unicode white space, stores the key (on the blocking pool) and
// reports the status, which is unverified when the service refuses the key.
Result<AuthStatus> set_api_key(AppHandle& app, std::string_view api_key);
Result<AuthStatus> clear_api_key(AppHandle& app);
// Checks `api_key` as given (not trimmed, not stored), or the stored key.
Result<AuthStatus> verify_api_key(AppHandle& app, const std::optional<std::string>& api_key);

}  // namespace auth
}  // namespace murmurly
