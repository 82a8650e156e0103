// A stand-in Wayland compositor for the tests of typing where no virtual
// keyboard can be had: it speaks the real protocol but offers only a seat
// (as GNOME and KDE do to this program), or also the virtual keyboard
// manager, which refuses every keyboard with its "unauthorized" error (as a
// compositor that restricts the protocol does). It draws nothing.
//
//   murmurly-bare-compositor <socket name> [--refuse]
//
// The socket is created in $XDG_RUNTIME_DIR; "ready" is printed once clients
// can connect. It runs until killed.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <wayland-server.h>

#include "virtual-keyboard-unstable-v1-server-protocol.h"

namespace {

void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  if (!seat) return wl_client_post_no_memory(client);
  // A seat with no devices: nothing to implement until one is asked for.
  wl_seat_send_capabilities(seat, 0);
}

void refuse_keyboard(wl_client*, wl_resource* manager, wl_resource*, std::uint32_t) {
  wl_resource_post_error(manager, ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED,
                         "virtual keyboards are not allowed here");
}

const struct zwp_virtual_keyboard_manager_v1_interface kRefusingManager = {refuse_keyboard};

void bind_manager(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* manager =
      wl_resource_create(client, &zwp_virtual_keyboard_manager_v1_interface, static_cast<int>(version), id);
  if (!manager) return wl_client_post_no_memory(client);
  wl_resource_set_implementation(manager, &kRefusingManager, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <socket name> [--refuse]\n", argv[0]);
    return 2;
  }
  const bool refuse = argc > 2 && std::strcmp(argv[2], "--refuse") == 0;
  wl_display* display = wl_display_create();
  if (!display || wl_display_add_socket(display, argv[1]) != 0) {
    std::fprintf(stderr, "bare compositor: cannot listen on %s\n", argv[1]);
    return 1;
  }
  wl_global_create(display, &wl_seat_interface, 1, nullptr, bind_seat);
  if (refuse) wl_global_create(display, &zwp_virtual_keyboard_manager_v1_interface, 1, nullptr, bind_manager);
  std::printf("ready\n");
  std::fflush(stdout);
  wl_display_run(display);
  wl_display_destroy(display);
  return 0;
}
