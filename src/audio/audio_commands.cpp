#include "audio/audio_commands.h"

#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "audio/capture_session.h"
#include "audio/devices.h"
#include "audio/level_check.h"

namespace murmurly::audio {

namespace {

// Device calls block (the sound server answers over a socket, the level test
// listens for most of a second), so they run on the blocking pool rather than
// holding a command thread.
template <class F>
auto on_blocking_pool(AppHandle& app, F work) -> std::invoke_result_t<F> {
  try {
    return app.blocking.run(std::move(work));
  } catch (const std::exception& e) {
    return fail(fmt::format("the background audio task failed: {}", e.what()));
  }
}

Result<std::vector<InputDevice>> list_input_devices(AppHandle& app) {
  auto* backend = TRY(require_audio(app));
  return on_blocking_pool(app, [backend] { return list_devices_blocking(*backend); });
}

Result<double> test_microphone(AppHandle& app, std::optional<std::string> device) {
  auto* backend = TRY(require_audio(app));
  auto peak = TRY(on_blocking_pool(app, [backend, device = std::move(device)] { return level_check(*backend, device); }));
  return static_cast<double>(peak);
}

}  // namespace

std::vector<CommandSpec> audio_commands() {
  return {
      make_command("list_input_devices", &list_input_devices),
      make_command("test_microphone", &test_microphone, arg<std::optional<std::string>>("device")),
  };
}

}  // namespace murmurly::audio
