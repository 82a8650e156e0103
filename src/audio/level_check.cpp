/*
 * Opens the chosen microphone for a fixed time and keeps its loudest sample. The stream's callback
 * raises a mutex-guarded peak block by block while the calling thread sleeps; then the stream is
 * released and the peak read.
 */
#include "audio/level_check.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/input_stream.h"
#include "audio/sample_buffer.h"

namespace murmurly::audio {

namespace {

struct SharedPeak {
  std::mutex mutex;
  float value = 0.0f;
};

}  // namespace

Result<float> level_check(platform::AudioBackend& backend, const std::optional<std::string>& device_name,
                          std::chrono::milliseconds window) {
  auto device = TRY(select_input(backend, device_name));
  auto format = TRY(usable_input_format(backend, device));

  // Shared with the callback, which holds its own reference. The peak starts at 0, so that is the
  // result when no block arrives.
  auto peak = std::make_shared<SharedPeak>();
  auto on_samples = sample_callback(format.format, [peak](auto block) {
    const float loudest = block_peak(block);
    std::lock_guard lock(peak->mutex);
    peak->value = std::max(peak->value, loudest);
  });
  auto stream = TRY(start_input_stream(backend, device, format, std::move(on_samples)));
  std::this_thread::sleep_for(window);
  stream.reset();

  std::lock_guard lock(peak->mutex);
  return peak->value;
}

}  // namespace murmurly::audio
