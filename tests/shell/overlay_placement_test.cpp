// Where the overlay goes on a monitor: centred along the chosen edge of the
// monitor's work area, a margin away from it.
#include <gtest/gtest.h>

#include "platform/linux/shell/overlay/overlay_placement.h"

namespace murmurly::platform::gtk {
namespace {

TEST(OverlaySpot, CentredAlongTheEdgeOfTheWorkArea) {
  struct Case {
    const char* what;
    GdkRectangle area;
    ScreenEdge edge;
    int x;
    int y;
  };
  const Case cases[] = {
      {"bottom of a full HD monitor", {0, 0, 1920, 1080}, ScreenEdge::bottom, 840, 1080 - 88 - kOverlayMargin},
      {"top of it", {0, 0, 1920, 1080}, ScreenEdge::top, 840, kOverlayMargin},
      // A panel of 32 px along the top, on a second monitor to the right.
      {"top below a panel", {1920, 32, 1280, 992}, ScreenEdge::top, 1920 + 520, 32 + kOverlayMargin},
      {"bottom of that monitor", {1920, 32, 1280, 992}, ScreenEdge::bottom, 1920 + 520, 32 + 992 - 88 - kOverlayMargin},
      {"a monitor left of the first", {-1280, 0, 1280, 1024}, ScreenEdge::bottom, -1280 + 520, 1024 - 88 - kOverlayMargin},
  };
  for (const auto& c : cases) {
    const auto spot = overlay_spot(c.area, 240, 88, c.edge);
    EXPECT_EQ(spot.x, c.x) << c.what;
    EXPECT_EQ(spot.y, c.y) << c.what;
  }
}

}  // namespace
}  // namespace murmurly::platform::gtk
