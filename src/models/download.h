#pragma once
// Downloads a catalog model into the models folder, streamed chunk by chunk to
// "{name}.bin.part" and renamed to "{name}.bin" only once whole, so a file under
// its final name is always complete and an installed copy stays usable until
// the new one replaces it. Progress reaches the windows as "model-download".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace murmurly::models {

inline constexpr const char* kDownloadEvent = "model-download";
inline constexpr const char* kCancelledText = "cancelled";

// The most a download holds in memory at once, and the largest chunk (and
// progress step) it sees: big enough that a fast link delivers a model in a
// few thousand chunks rather than hundreds of thousands.
inline constexpr std::size_t kDownloadChunkBytes = 256 * 1024;

// Payload of "model-download". Three kinds only: progress (done false, no
// error), completion (done true) and cancellation (error "cancelled").
struct DownloadEvent {
  std::string name;
  std::uint64_t bytes = 0;  // written to the file so far
  std::uint64_t total = 0;  // announced body length; 0 when none was announced
  bool done = false;
  std::optional<std::string> error;

  bool operator==(const DownloadEvent&) const = default;
};

// Returns once the download has ended: nothing when the model is installed,
// "cancelled" after cancel_download, otherwise the failure's text. A second
// download of a model that is still downloading is refused.
Status download_model(const AppHandle& app, std::string_view name);

// Asks a running download of the model to stop at its next chunk. Never fails;
// a request for a model that is not downloading is forgotten when the next
// download of it starts.
void cancel_download(std::string_view name);

std::string already_downloading_text(std::string_view name);

}  // namespace murmurly::models

namespace murmurly {

template <>
struct JsonCodec<models::DownloadEvent> {
  static Json write(const models::DownloadEvent& event);
};

}  // namespace murmurly
