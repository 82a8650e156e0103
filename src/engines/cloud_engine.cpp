/*
 * Uploads a recording for transcription and decodes the reply. upload does the work in a fixed
 * order: find the key, build the authorization, post the form, check the status, then hand the
 * body to read_response. Each step that fails ends the call with a text and a flag telling whether
 * a retry makes sense. transcribe is the same call for those who need only the text.
 */
#include "engines/cloud_engine.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/api.h"
#include "account/auth.h"
#include "common/http.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/keystore.h"

namespace murmurly::engine_cloud {

namespace {

std::vector<http::Part> transcribe_form(std::span<const std::uint8_t> wav, std::string_view language) {
  std::vector<http::Part> parts;
  parts.push_back({"audio", std::string(wav.begin(), wav.end()), "audio.wav", "audio/wav"});
  // Leaving the field out is what asks for detection; an empty language still adds a field.
  if (language != "auto") parts.push_back({"language", std::string(language), std::nullopt, std::nullopt});
  parts.push_back({"source", "murmurly", std::nullopt, std::nullopt});
  return parts;
}

}  // namespace

Result<CloudResponse> read_response(std::string_view body) {
  auto parsed = TRY(json::parse(body));
  // The reader points into parsed, so parsed has to stay a named local until the last field is
  // read.
  auto reader = TRY(json::ObjectReader::open(parsed, "CloudResponse"));
  CloudResponse response;
  response.text = TRY(reader.text("text"));
  response.language = TRY(reader.optional_text("language"));
  response.duration_ms = TRY(reader.optional_integer("duration_ms"));
  return response;
}

Result<CloudResponse> transcribe(platform::KeyStore* keys, std::span<const std::uint8_t> wav,
                                 std::string_view language) {
  auto sent = upload(keys, wav, language, std::nullopt);
  // The retry flag is dropped here, since Result carries only a text.
  if (!sent) return fail(std::move(sent.error().text));
  return std::move(*sent);
}

std::expected<CloudResponse, UploadFailure> upload(platform::KeyStore* keys, std::span<const std::uint8_t> wav,
                                                   std::string_view language,
                                                   std::optional<std::chrono::milliseconds> stall_limit) {
  // Stays empty without a key store or after a read error other than the locked keyring, and all
  // these cases end in the sign-in message.
  std::optional<std::string> key;
  if (keys) {
    // A keyring that cannot be read holds no key, except a locked one: the
    // key is there once the user unlocks it.
    auto stored = keys->get();
    if (!stored && stored.error() == platform::kKeyringLocked)
      return std::unexpected(UploadFailure{std::move(stored).error()});
    if (stored) key = std::move(*stored);
  }
  // worth_retrying keeps its default of false: the same attempt would fail again until the user
  // acts.
  if (!key) return std::unexpected(UploadFailure{kSignInFirst});
  // Not inside the initialiser: g++ leaks the members already built there
  // when an early return leaves it.
  auto authorization = auth::bearer_authorization(*key);
  if (!authorization) return std::unexpected(UploadFailure{std::move(authorization).error()});
  // No time limit of our own: a long recording takes the service a while.
  http::Request request{.url = auth::api_url(auth::api_base(), "/v1/voice/transcribe"),
                        .headers = {std::move(*authorization)},
                        .timeout = std::nullopt,
                        .stall_limit = stall_limit};
  auto response = http::post_multipart_for_retry(request, transcribe_form(wav, language));
  if (!response) {
    // Every failure kind except other is treated as a missing reply and so as worth another
    // attempt.
    const bool no_reply = response.error().kind != http::FailureKind::other;
    return std::unexpected(UploadFailure{std::move(response.error().text), no_reply});
  }
  if (response->status < 200 || response->status > 299) {
    const long status = response->status;
    // The body is made valid UTF-8 first because an error reply may hold arbitrary bytes. A 503 or
    // 429 sets the retry flag, a 401 or 404 leaves it false.
    return std::unexpected(UploadFailure{
        fmt::format("Cloud transcribe failed: HTTP {}: {}", auth::status_with_reason(status),
                    text::to_utf8_lossy(response->body)),
        (status >= 500 && status <= 599) || status == 408 || status == 429});
  }
  auto decoded = read_response(response->body);
  // The parser's own message is replaced by a fixed text, and the failure is final because the
  // service did answer with success.
  if (!decoded) return std::unexpected(UploadFailure{"error decoding response body"});
  return std::move(*decoded);
}

}  // namespace murmurly::engine_cloud
