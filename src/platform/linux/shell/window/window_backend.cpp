/*
 * Picks GTK's display backend from the environment and, only when that leaves the matter open,
 * from a short-lived Wayland connection of its own. open_window_display takes the choice,
 * restricts GDK to that one backend and then initialises GTK, so it has to run before anything
 * else starts GTK.
 */
#include "platform/linux/shell/window/window_backend.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <wayland-client.h>

namespace murmurly::platform::gtk {
namespace {

constexpr const char* kLayerShell = "zwlr_layer_shell_v1";

void on_global(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, kLayerShell) == 0) *static_cast<bool*>(data) = true;
}
// Does nothing, but libwayland needs a handler in every listener slot whose event may arrive.
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kListener = {on_global, on_global_remove};

// Unset and empty variables both come back as an empty view. The view points into the environment,
// so it holds only until that variable is changed.
std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool compositor_offers_layer_shell() {
  if (variable("WAYLAND_DISPLAY").empty()) return false;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  bool offered = false;
  wl_registry* registry = wl_display_get_registry(display);
  // The registry writes straight into the local `offered`, so it must be destroyed before this
  // function returns. One round trip is enough: the compositor announces its existing globals
  // before it answers the sync behind it.
  wl_registry_add_listener(registry, &kListener, &offered);
  const bool answered = wl_display_roundtrip(display) >= 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return answered && offered;
}

WindowBackend choose_window_backend() {
  const std::string_view requested = variable("GDK_BACKEND");
  // The first backend GDK_BACKEND lists is the one GTK would take.
  if (requested.starts_with("wayland")) return WindowBackend::wayland;
  // "*" leaves the choice to the checks below, as an unset variable does; "x11,wayland" gives X11.
  if (!requested.empty() && requested != "*") return WindowBackend::x11;
  if (variable("WAYLAND_DISPLAY").empty()) return WindowBackend::x11;
  // Without an X display (no Xwayland) a Wayland window is better than none,
  // even with the overlay as an ordinary window.
  if (variable("DISPLAY").empty()) return WindowBackend::wayland;
  return compositor_offers_layer_shell() ? WindowBackend::wayland : WindowBackend::x11;
}

Status open_window_display() {
  const WindowBackend backend = choose_window_backend();
  gdk_set_allowed_backends(backend == WindowBackend::wayland ? "wayland" : "x11");
  if (gtk_init_check(nullptr, nullptr)) return {};
  if (backend == WindowBackend::wayland) {
    return fail(fmt::format("cannot open the Wayland display \"{}\"", variable("WAYLAND_DISPLAY")));
  }
  const std::string_view display = variable("DISPLAY");
  if (display.empty()) return fail("cannot open display: no DISPLAY is set");
  return fail(fmt::format("cannot open display \"{}\"", display));
}

}  // namespace murmurly::platform::gtk
