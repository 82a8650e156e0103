// The checks that keep the pages inside the application's origin and decide
// what leaves it.
#include <gtest/gtest.h>

#include "platform/linux/shell/page/app_origin.h"
#include "platform/linux/shell/page/url_policy.h"
#include "platform/linux/shell/window/file_drop.h"
#include "platform/linux/shell/window/window_edges.h"

namespace murmurly::platform::gtk {
namespace {

TEST(AppOrigin, MapsItsOwnAddressesToAssetPaths) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"murmurly://app/index.html", "index.html"},
      {"murmurly://app/assets/main-12ab.js", "assets/main-12ab.js"},
      {"murmurly://app/index.html?x=1#top", "index.html"},
      {"murmurly://app/assets/a%20b.css", "assets/a b.css"},
      {"murmurly://app/", ""},
      {"murmurly://app/../secret", std::nullopt},
      {"murmurly://app/assets/../../etc/passwd", std::nullopt},
      {"murmurly://app/%2e%2e/x", std::nullopt},
      {"murmurly://other/index.html", std::nullopt},
      {"murmurly://app.evil/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"file:///index.html", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(asset_path_of(uri), path) << uri;
  EXPECT_EQ(app_page_uri("overlay.html"), "murmurly://app/overlay.html");
  // Ties the two helpers together: an address built for a page has to be recognised as the
  // application's own.
  EXPECT_TRUE(is_app_uri(app_page_uri("index.html")));
}

TEST(BrowserUrls, OnlyWebAddressesOverTlsLeaveTheApplication) {
  // The upper-case scheme must pass, so the scheme is compared without regard to case. The result
  // must equal the input exactly, with query, fragment and case left as they were.
  for (const char* url : {"https://hollowpeak.dev/login?from=murmurly", "HTTPS://example.org/a#b"}) {
    auto checked = checked_browser_url(url);
    ASSERT_TRUE(checked) << url << ": " << checked.error();
    EXPECT_EQ(*checked, url);
  }
  // Each reason is only a fragment looked for in the error, so the wording around it may change.
  // The row with the line break starts as a valid https address and must still be refused for the
  // control character.
  const std::pair<const char*, const char*> refused[] = {
      {"http://example.org/", "only https: addresses"},
      {"file:///etc/passwd", "only https: addresses"},
      {"javascript:alert(1)", "only https: addresses"},
      {"murmurly://app/index.html", "only https: addresses"},
      {"https:///no-host", "names no host"},
      {"https://example.org/\nfile:///etc/passwd", "control characters"},
      {"", "empty"},
      {"not a url", "cannot open \"not a url\""},
  };
  for (const auto& [url, reason] : refused) {
    auto checked = checked_browser_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_NE(checked.error().find(reason), std::string::npos) << url << ": " << checked.error();
  }
}

TEST(WindowEdges, BorderPixelsResizeAndCornersReachFurther) {
  constexpr int w = 1100, h = 740;
  // Valid pixels run from 0 to w - 1 = 1099 and h - 1 = 739, so -1 and w lie outside and give no
  // edge. The border is `kResizeBorder` pixels deep counted from 0, which makes x =
  // `kResizeBorder` the first pixel inside it. At (10, 1) the answer is the corner and not plain
  // north, because corners extend along the edges.
  const std::tuple<double, double, std::optional<GdkWindowEdge>> cases[] = {
      {550, 370, std::nullopt},
      {0, 370, GDK_WINDOW_EDGE_WEST},
      {w - 1, 370, GDK_WINDOW_EDGE_EAST},
      {550, 0, GDK_WINDOW_EDGE_NORTH},
      {550, h - 1, GDK_WINDOW_EDGE_SOUTH},
      {kResizeBorder, 370, std::nullopt},
      {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},
      {10, 1, GDK_WINDOW_EDGE_NORTH_WEST},
      {w - 2, h - 10, GDK_WINDOW_EDGE_SOUTH_EAST},
      {1, h - 1, GDK_WINDOW_EDGE_SOUTH_WEST},
      {w - 1, 3, GDK_WINDOW_EDGE_NORTH_EAST},
      {-1, 370, std::nullopt},
      {w, 370, std::nullopt},
  };
  for (const auto& [x, y, edge] : cases) EXPECT_EQ(edge_at(x, y, w, h), edge) << x << "," << y;
}

// A drop from a file manager is a text/uri-list: only addresses of files on
// this computer become paths; the rest go to the core as they came, to be
// refused with the reason.
TEST(DroppedFiles, OnlyLocalFileAddressesBecomePaths) {
  // Percent escapes are decoded to bytes: `%20` becomes a space, `%23` a "#", and `%C3%A9` the two
  // UTF-8 bytes of one letter. An empty host and "localhost" both mean this computer; any other
  // host, such as "fileserver", does not.
  const std::vector<std::string> uris = {
      "file:///home/me/Meeting%20notes/talk%20%231.m4a",
      "file://localhost/tmp/a.wav",
      "https://example.com/podcast.mp3",
      "file://fileserver/share/interview.mp4",
      "file:///home/me/caf%C3%A9.ogg",
      "not an address",
  };
  const DroppedFiles files = dropped_files(uris);
  // Both lists keep the order of the drop, and refused entries stay undecoded.
  EXPECT_EQ(files.paths,
            (std::vector<std::string>{"/home/me/Meeting notes/talk #1.m4a", "/tmp/a.wav", "/home/me/caf\xc3\xa9.ogg"}));
  EXPECT_EQ(files.others, (std::vector<std::string>{"https://example.com/podcast.mp3",
                                                     "file://fileserver/share/interview.mp4", "not an address"}));
}

}  // namespace
}  // namespace murmurly::platform::gtk
