#pragma once
// Speech to text on the Hollowpeak service: one multipart upload of the WAV
// recording per dictation, answered with the text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmurly::platform {
class KeyStore;
}

namespace murmurly::engine_cloud {

inline constexpr const char* kSignInFirst =
    "Sign in to Hollowpeak to use cloud transcription. Settings \u2192 Account \u2192 Sign in.";

struct CloudResponse {
  std::string text;
  std::optional<std::string> language;      // as the service detected or was told
  std::optional<std::int64_t> duration_ms;  // informational only
};

// Strict reading of a reply body: "text" is required; "language" (text) and
// "duration_ms" (whole number) may be absent or null; a repeated key or a
// value of another type refuses the whole body. Other keys are ignored.
Result<CloudResponse> read_response(std::string_view body);

// Sends `wav` with the stored API key. `language` "auto" lets the service
// detect it; anything else, even empty, is sent as given.
Result<CloudResponse> transcribe(platform::KeyStore* keys, std::span<const std::uint8_t> wav,
                                 std::string_view language);

// Why an upload failed, and whether another attempt may go better: no reply
// (the connection was lost, or nothing moved for `stall_limit`) or a reply
// 5xx, 408 or 429. Any other reply is final.
struct UploadFailure {
  std::string text;  // as transcribe() fails
  bool worth_retrying = false;
};

// transcribe() for callers that try again.
std::expected<CloudResponse, UploadFailure> upload(platform::KeyStore* keys, std::span<const std::uint8_t> wav,
                                                   std::string_view language,
                                                   std::optional<std::chrono::milliseconds> stall_limit);

}  // namespace murmurly::engine_cloud
