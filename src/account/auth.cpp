/*
 * Stores the API key in the keyring and asks the service whether it accepts it. Setting and
 * clearing change the keyring first, through the blocking pool, and then answer with auth_status,
 * which reads the key back and sends it through verify_with. Checking a key handed in by the
 * caller leaves the keyring untouched. auth_status folds a failed check into its flags, while
 * verify_api_key returns it as an error.
 */
#include "account/auth.h"

#include <cstdint>
#include <exception>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "account/api.h"
#include "common/http.h"
#include "platform/keystore.h"

namespace murmurly {

Json JsonCodec<AuthStatus>::write(const AuthStatus& status) {
  Json out = Json::object();
  out["configured"] = status.configured;
  out["verified"] = status.verified;
  out["email"] = to_json(status.email);
  return out;
}

namespace auth {

namespace {

constexpr const char* kDecodeError = "error decoding response body";

// The ICU macros give a negative code point for ill-formed bytes; those count as text, so trimming
// stops at them.
bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string_view trim_white_space(std::string_view text) {
  const char* s = text.data();
  std::int32_t start = 0;
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (start < end) {
    // Decoding advances a copy, so the character that ends the loop stays in the text.
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (!is_white_space(c)) break;
    start = next;
  }
  // Text made only of white space has start == end by now, so this loop is skipped and the result
  // is empty.
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, start, previous, c);
    if (!is_white_space(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

Result<platform::KeyStore*> require_keys(AppHandle& app) {
  if (!app.platform.keys) return fail("No keyring is available on this system to keep the API key");
  return app.platform.keys;
}

// Keyring calls wait on a system service, so they leave the command thread free.
template <class F>
Status on_blocking_pool(AppHandle& app, F work) {
  // An exception thrown by run becomes an error result, so callers have one kind of failure to
  // handle.
  try {
    return app.blocking.run(std::move(work));
  } catch (const std::exception& e) {
    return fail(fmt::format("the background keyring task failed: {}", e.what()));
  }
}

// Every failure gives the same text, so the parser's own message does not reach the caller.
Result<VerifyResponse> read_verify_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(kDecodeError);
  auto reader = json::ObjectReader::open(*parsed, "VerifyResponse");
  if (!reader) return fail(kDecodeError);
  auto email = reader->optional_text("email");
  if (!email) return fail(kDecodeError);
  return VerifyResponse{std::move(*email)};
}

// Sets both flags unconditionally, so pass it only a response that verify_with returned.
AuthStatus verified_status(VerifyResponse response) { return {true, true, std::move(response.email)}; }

}  // namespace

// A locked keyring looks the same here as a missing key, which is why verify_api_key reads the
// keyring itself.
std::optional<std::string> api_key_sync(platform::KeyStore* keys) {
  if (!keys) return std::nullopt;
  auto stored = keys->get();
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

Result<VerifyResponse> verify_with(std::string_view key, std::chrono::milliseconds time_limit) {
  // Not inside the initialiser: g++ leaks the members already built there
  // when TRY leaves early.
  auto authorization = TRY(bearer_authorization(key));
  http::Request request{.url = api_url(api_base(), "/v1/auth/me"),
                        .headers = {std::move(authorization)},
                        .timeout = time_limit,
                        .read_error_body = false};  // the status alone is the answer
  auto response = TRY(http::get(request));
  if (response.status < 200 || response.status > 299)
    return fail(fmt::format("Auth check failed: HTTP {}", status_with_reason(response.status)));
  return read_verify_response(response.body);
}

AuthStatus auth_status(platform::KeyStore* keys) {
  auto key = api_key_sync(keys);
  if (!key) return {};
  auto checked = verify_with(*key);
  // A timeout, an HTTP 500 or an unreadable body ends here just as a refused key does: configured
  // but not verified.
  if (!checked) return {true, false, std::nullopt};
  return verified_status(std::move(*checked));
}

Result<AuthStatus> set_api_key(AppHandle& app, std::string_view api_key) {
  std::string_view trimmed = trim_white_space(api_key);
  if (trimmed.empty()) return fail("API key cannot be empty");
  // A key that could never be sent is not worth keeping.
  TRY(bearer_authorization(trimmed));
  auto* keys = TRY(require_keys(app));
  // The task holds its own copy of the key, because `trimmed` is only a view into the caller's
  // text.
  TRY(on_blocking_pool(app, [keys, key = std::string(trimmed)] { return keys->set(key); }));
  return auth_status(keys);
}

Result<AuthStatus> clear_api_key(AppHandle& app) {
  auto* keys = TRY(require_keys(app));
  TRY(on_blocking_pool(app, [keys] { return keys->remove(); }));
  // The keyring is read again rather than assumed empty, so a key still found there would show as
  // configured.
  return auth_status(keys);
}

Result<AuthStatus> verify_api_key(AppHandle& app, const std::optional<std::string>& api_key) {
  // Only nullopt turns to the keyring; an empty string counts as a given key and is sent as it is.
  std::optional<std::string> key = api_key;
  if (!key && app.platform.keys) {
    // A keyring that cannot be read is no key, except a locked one, which
    // the user can unlock.
    auto stored = app.platform.keys->get();
    if (!stored && stored.error() == platform::kKeyringLocked) return fail(std::move(stored).error());
    if (stored) key = std::move(*stored);
  }
  if (!key) return fail("No API key set");
  return verified_status(TRY(verify_with(*key)));
}

}  // namespace auth
}  // namespace murmurly
