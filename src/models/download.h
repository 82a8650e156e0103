#pragma once
// Downloads a catalog model into the models folder, streamed chunk by chunk to
// "{name}.bin.part" and renamed to "{name}.bin" only once whole and matching
// its published digest, so a file under its final name is always complete and
// an installed copy stays usable until the new one replaces it. Progress
// reaches the windows as "model-download".
//
// A download that breaks off keeps its partial file, with the server's
// validator and the whole length beside it in "{name}.bin.part.meta"; the
// next attempt, and the next download of the model, continue from it with a
// range request that the server honours only for the same file. Lost
// connections, silent servers and busy servers (5xx, 408, 429) are tried
// again a few times.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace murmurly::models {

inline constexpr const char* kDownloadEvent = "model-download";
inline constexpr const char* kCancelledText = "cancelled";

// Multiplies every download time limit (tests: "0.01" turns 30 s into 0.3 s).
inline constexpr const char* kTimeScaleVariable = "MURMURLY_DOWNLOAD_TIME_SCALE";

// The most a download holds in memory at once, and the largest chunk (and
// progress step) it sees: big enough that a fast link delivers a model in a
// few thousand chunks rather than hundreds of thousands.
inline constexpr std::size_t kDownloadChunkBytes = 256 * 1024;

// Payload of "model-download". Three kinds only: progress (done false, no
// error), completion (done true) and cancellation (error "cancelled").
struct DownloadEvent {
  std::string name;
  std::uint64_t bytes = 0;  // in the file so far, including what an earlier attempt left
  std::uint64_t total = 0;  // the whole file's announced length; 0 when none was announced
  bool done = false;
  std::optional<std::string> error;

  bool operator==(const DownloadEvent&) const = default;
};

struct DownloadLimits {
  // A transfer that receives nothing for this long is given up (and retried).
  std::chrono::milliseconds stall{30'000};
  // The waits before each further attempt; their number is the number of retries.
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1), std::chrono::seconds(4),
                                                      std::chrono::seconds(16)};
};

// The defaults, scaled by MURMURLY_DOWNLOAD_TIME_SCALE when it is set.
Result<DownloadLimits> download_limits();

// Returns once the download has ended: nothing when the model is installed,
// "cancelled" after cancel_download, otherwise the failure's text. A second
// download of a model that is still downloading is refused.
Status download_model(const AppHandle& app, std::string_view name);
Status download_model(const AppHandle& app, std::string_view name, const DownloadLimits& limits);

// Asks a running download of the model to stop at its next chunk, or at once
// while it waits to try again. Never fails; a request for a model that is
// not downloading is forgotten when the next download of it starts.
void cancel_download(std::string_view name);

// Whether a download of the model runs in this process.
bool download_running(std::string_view name);

std::string already_downloading_text(std::string_view name);

}  // namespace murmurly::models

namespace murmurly {

template <>
struct JsonCodec<models::DownloadEvent> {
  static Json write(const models::DownloadEvent& event);
};

}  // namespace murmurly
