/*
 * Turns a typing status into one sentence, chosen by its backend name, and prints it to standard
 * error at once.
 */
#include "platform/linux/typing_backend_log.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace murmurly::platform {

void log_typing_backend(const TypingStatus& status) {
  const std::string_view backend = status.backend;
  std::string line;
  if (backend == kVirtualKeyboardBackend) {
    line = "typing through the Wayland virtual keyboard";
  } else if (backend == kRemoteDesktopBackend) {
    line = "typing through the desktop's remote-desktop portal";
  } else if (backend == kXTestBackend) {
    // XTEST can carry an error and still be in use; the text then explains why typing is limited
    // to X11 windows.
    line = status.error.empty() ? "typing through XTEST"
                                : fmt::format("typing through XTEST, into X11 windows only: {}", status.error);
  } else {
    // Any other backend name, an empty one included, counts as having no way to type.
    line = fmt::format("no way to type into other applications: {}", status.error);
  }
  fmt::print(stderr, "[murmurly] {}\n", line);
  std::fflush(stderr);
}

}  // namespace murmurly::platform
