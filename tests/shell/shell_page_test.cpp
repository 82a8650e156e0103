// What the pages get from their origin and their web view: files with the
// right type and policy, nothing from outside, storage, clipboard, dialogs.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness_test.h"
#include "x11_probe.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// Compared as a whole string, so order and spacing count. Inline styles are allowed but inline
// scripts are not, which the inline script checks below depend on.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

class ShellPages : public SharedHarnessTest {};

TEST_F(ShellPages, ComeFromTheApplicationsOwnSecureOrigin) {
  Json main = ok_or_fail(app().probe("main", "page_facts"));
  EXPECT_EQ(main["title"], "Murmurly");
  EXPECT_EQ(main["href"], "murmurly://app/index.html");
  EXPECT_EQ(main["secureContext"], true) << "needed for the clipboard";
  EXPECT_EQ(main["bridgeInstalled"], true);
  EXPECT_EQ(main["inlineScriptRan"], false) << "the page policy allows no inline script";
  EXPECT_FALSE(main["platform"].get<std::string>().empty());
}

// One path asked for by the page and what the response must look like.
struct ServedCase {
  const char* path;
  int status;
  const char* content_type;
  int length;  // -1: not checked
};

class ServedFiles : public ShellPages, public ::testing::WithParamInterface<ServedCase> {};

// The policy is expected on every case, the 404 included, so an error response is no way around
// it.
TEST_P(ServedFiles, CarryTheirTypeAndThePagePolicy) {
  Json response = ok_or_fail(app().probe("main", "fetch_own", Json{{"path", GetParam().path}}));
  EXPECT_EQ(response["status"], GetParam().status) << response;
  EXPECT_EQ(response["contentType"], GetParam().content_type) << response;
  EXPECT_EQ(response["contentSecurityPolicy"], kPolicy) << response;
  if (GetParam().length >= 0) {
    EXPECT_EQ(response["length"], GetParam().length);
  }
}

// The last path tries to climb above the root. URL resolution drops the leading "..", so it is
// expected to give the index page with status 200.
INSTANTIATE_TEST_SUITE_P(Paths, ServedFiles,
                         ::testing::Values(ServedCase{"index.html", 200, "text/html", -1},
                                           ServedCase{"bridge.js", 200, "text/javascript", -1},
                                           ServedCase{"assets/page.css", 200, "text/css", -1},
                                           ServedCase{"assets/bytes.bin", 200, "application/octet-stream", 768},
                                           ServedCase{"assets/missing.js", 404, "text/plain", 9},
                                           ServedCase{"../index.html", 200, "text/html", -1}));

// Covers a script element added while the page runs; the one already in the page is covered by
// inlineScriptRan above.
TEST_F(ShellPages, InsertedInlineScriptsDoNotRun) {
  EXPECT_EQ(ok_or_fail(app().probe("main", "inline_script")), false);
}

// A way to leave the page, as the navigate probe names it, and the address to try.
struct NavigationCase {
  const char* how;
  const char* url;
};

class LeavingTheApp : public ShellPages, public ::testing::WithParamInterface<NavigationCase> {};

// Blocking has to leave the application as it was: same address, nothing opened, the window still
// visible and the bridge still answering.
TEST_P(LeavingTheApp, IsBlocked) {
  Json result = ok_or_fail(app().probe("main", "navigate", Json{{"how", GetParam().how}, {"url", GetParam().url}}));
  EXPECT_EQ(result["href"], "murmurly://app/index.html") << result;
  EXPECT_EQ(result["opened"], false) << result;
  // If the window state cannot be read, the empty Json gives null for "visible", which fails the
  // comparison.
  EXPECT_EQ(app().window_state("main").value_or(Json())["visible"], true);
  // Still the same working page.
  auto answer = app().invoke("main", "echo", Json{{"after", GetParam().how}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["ok"], true);
}

INSTANTIATE_TEST_SUITE_P(Ways, LeavingTheApp,
                         ::testing::Values(NavigationCase{"location", "https://example.com/"},
                                           NavigationCase{"location", "file:///etc/passwd"},
                                           NavigationCase{"link", "https://example.com/"},
                                           NavigationCase{"new-window-link", "https://example.com/"},
                                           NavigationCase{"window-open", "https://example.com/"},
                                           NavigationCase{"iframe", "https://example.com/"}),
                         [](const auto& test) {
                           std::string name = test.param.how;
                           // GoogleTest does not accept dashes in test names, so "new-window-link"
                           // becomes "newwindowlinkToWeb". The suffix keeps the two "location"
                           // cases apart, since names must be unique.
                           std::erase(name, '-');
                           return name + (std::string(test.param.url).starts_with("file") ? "ToFile" : "ToWeb");
                         });

TEST_F(ShellPages, BlockedNavigationIsReported) {
  // The path "away" occurs in no other case, so a log line left by another test cannot satisfy the
  // search.
  ok_or_fail(app().probe("main", "navigate", Json{{"how", "location"}, {"url", "https://example.com/away"}}));
  EXPECT_NE(app().process().log().find("[murmurly] blocked navigation to https://example.com/away"),
            std::string::npos)
      << app().process().log();
}

// Launches per test, because the test here ends the program and starts it again.
class ShellStorage : public HarnessTest {
 protected:
  void SetUp() override {
    HarnessTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so it has to be checked
    // here before launching.
    if (!HasFatalFailure()) launch();
  }
};

// The first probe call passes a value to store; the one after the restart passes just the key, so
// the "1" it returns must come from disk. The program has to end with code 0 in between, and both
// runs use the same home.
TEST_F(ShellStorage, LocalStorageSurvivesARestart) {
  EXPECT_EQ(ok_or_fail(app().probe("main", "local_storage", Json{{"key", "mr-skip-onboarding"}, {"value", "1"}})),
            "1");
  auto exit_code = app().close_main_window();
  ASSERT_TRUE(exit_code) << exit_code.error();
  ASSERT_EQ(*exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(home().data_home() / "dev.murmurly.app" / "webkit"))
      << "web data lives below the configured directory";

  launch();
  EXPECT_EQ(ok_or_fail(app().probe("main", "local_storage", Json{{"key", "mr-skip-onboarding"}})), "1");
}

// The clipboard is read through a separate X11 connection, so the text must have left the web
// view. The check mark tests that non-ASCII text survives.
TEST_F(ShellPages, ClipboardWritesReachTheSystemClipboard) {
  auto x11 = X11Probe::open();
  ASSERT_TRUE(x11) << x11.error();
  const std::string text = "copied from history ✓";
  ASSERT_EQ(ok_or_fail(app().probe("main", "clipboard_write", Json{{"text", text}})), true);
  auto clipboard = x11->clipboard_text();
  ASSERT_TRUE(clipboard) << clipboard.error();
  EXPECT_EQ(*clipboard, text);
}

// The question is asked by one probe and its answer fetched by another, so the test is free to
// press a key while the dialog is open. Return must give true and Escape false.
TEST_F(ShellPages, ConfirmationDialogAnswersThePage) {
  auto x11 = X11Probe::open();
  ASSERT_TRUE(x11) << x11.error();
  for (const auto& [key, expected] : {std::pair{"Return", Json(true)}, std::pair{"Escape", Json(false)}}) {
    ASSERT_EQ(ok_or_fail(app().probe("main", "confirm_later", Json{{"question", "Delete this entry?"}})), true);
    // Gives the dialog time to open and take the focus; a key pressed earlier would not reach it.
    std::this_thread::sleep_for(1200ms);
    x11->press_key(key);
    Json answer;
    EXPECT_TRUE(X11Probe::eventually([&] {
      answer = ok_or_fail(app().probe("main", "confirm_answer"));
      return answer != "unanswered";
    })) << key;
    EXPECT_EQ(answer, expected) << key;
  }
}

TEST_F(ShellPages, SnapshotWritesAPictureOfThePage) {
  const auto png = home().root() / "main.png";
  ASSERT_TRUE(app().control().snapshot("main", png));
  std::ifstream in(png, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof(header));
  // A short read sets the stream's fail state, so a truncated file is caught here as well as a
  // missing one.
  ASSERT_TRUE(in) << "no PNG written";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 1, 3), "PNG");
  // PNG stores its numbers with the highest byte first. The width starts at byte 16 and the height
  // at byte 20, so 24 bytes are enough. A width of 1100 is stored as 0, 0, 4, 76, which gives 4 *
  // 256 + 76.
  const auto big_endian = [&](int at) {
    return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3];
  };
  EXPECT_EQ(big_endian(16), 1100);
  EXPECT_EQ(big_endian(20), 740);
}

}  // namespace
}  // namespace murmurly::testing
