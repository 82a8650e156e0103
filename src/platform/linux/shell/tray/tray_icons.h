#pragma once
// The tray icon's pictures: the application's icon with a small badge for
// the dictation state, as the StatusNotifierItem protocol carries them
// (ARGB32, network byte order, one image per size).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace murmurly::platform::gtk {

struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // A, R, G, B for each pixel, row by row
};

// One picture per PNG given, for the state ("idle": no badge; "recording",
// "transcribing", "error": a badge in the state's colour).
std::vector<TrayPixmap> tray_pixmaps(std::span<const std::span<const unsigned char>> png_images, std::string_view state);

// What the tooltip says of the state, in the overlay's words.
const char* tray_state_text(std::string_view state);

}  // namespace murmurly::platform::gtk
