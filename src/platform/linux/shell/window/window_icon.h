#pragma once
#include <span>

namespace murmurly::platform::gtk {

// Makes the application's icon, given as PNG images of several sizes, the icon
// of every window opened afterwards. An image that does not decode is left
// out: a missing icon is no reason to refuse to start.
void set_application_icon(std::span<const std::span<const unsigned char>> png_images);

}  // namespace murmurly::platform::gtk
