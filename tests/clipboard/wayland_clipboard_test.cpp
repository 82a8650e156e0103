// The clipboard on the test session's Wayland desktop (headless sway, which
// offers data control as KDE Plasma does), with real programs on the other
// side: wl-copy and wl-paste, an application that copied on Xwayland (sway
// carries its clipboard to Wayland), a native application pasting with
// Ctrl+V. Also the choice between data control and X11.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clipboard_peers.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wayland_desktop.h"
#include "fixtures/wayland_keyboard.h"
#include "platform/linux/clipboard/session_clipboard.h"
#include "platform/linux/wayland/data_control_clipboard.h"
#include "x11_session.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardContent;
using testing::Copied;
using testing::ScopedEnv;

constexpr auto kNoReadPatience = 500ms;

const std::vector<Copied> kUsersContent = {
    {"text/plain;charset=utf-8", "Grüße, naïve café — 日本語 ✓ 🙂\nline 2"},
    {"text/uri-list", "file:///home/user/Pictures/a%20photo.png\r\n"},
    {"image/png", testing::image_bytes(3 << 20)},
};

bool lists(const std::string& type) {
  auto types = testing::wl_paste_types();
  return types && std::ranges::find(*types, type) != types->end();
}

// This process as a program started in the sway session.
class OnWaylandDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_wayland_desktop()) GTEST_SKIP() << testing::kNeedsWaylandDesktop;
    for (const auto& [name, value] : testing::wayland_session_environment()) {
      session_env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    }
  }

  // What wl-paste gets, type by type.
  void expect_clipboard_holds(const std::vector<Copied>& items) {
    for (const auto& item : items) {
      auto read = testing::wl_paste(item.type);
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(*read == item.bytes) << item.type << ": " << read->size() << " bytes, not " << item.bytes.size();
    }
  }

  std::vector<std::unique_ptr<ScopedEnv>> session_env;
  testing::TempDir dir;
};

class DataControlTest : public OnWaylandDesktop {
 protected:
  void SetUp() override {
    OnWaylandDesktop::SetUp();
    if (IsSkipped()) return;
    auto opened = platform::DataControlClipboard::open();
    ASSERT_TRUE(opened) << opened.error();
    clipboard = std::move(*opened);
    auto connected = testing::UserKeyboard::connect();
    ASSERT_TRUE(connected) << connected.error();
    keyboard = std::move(*connected);
  }

  std::unique_ptr<platform::DataControlClipboard> clipboard;
  // The user's hands: Ctrl+C, Ctrl+V.
  std::unique_ptr<testing::UserKeyboard> keyboard;
};

TEST_F(DataControlTest, TheUsersContentComesBackByteForByteAfterAPasteNobodyRead) {
  ASSERT_TRUE(testing::wl_copy(dir.path(), "text/plain;charset=utf-8", "selected words", true));
  // The user copies in a native application, which the compositor allows in answer to a key.
  auto user = testing::CopyingApplication::start(dir.path(), kUsersContent,
                                                 testing::wayland_window_place().environment, "", true);
  ASSERT_TRUE(user) << user.error();
  // Its window may reach sway a moment after the program has started.
  ASSERT_TRUE(testing::eventually(
      [] { return testing::sway_command(std::string("[title=\"^") + testing::kCopyingWindow + "$\"] focus"); },
      10s));
  ASSERT_TRUE(testing::eventually(
      [&] {
        (void)keyboard->tap(KEY_C);
        return (*user)->owns_the_clipboard();
      },
      10s));
  ASSERT_TRUE(testing::eventually([] { return lists("text/uri-list"); }, 10s));

  auto earlier = clipboard->read();
  ASSERT_TRUE(earlier) << earlier.error();
  for (const auto& item : kUsersContent) {
    const auto* found = earlier->find(item.type);
    ASSERT_NE(found, nullptr) << item.type;
    EXPECT_TRUE(testing::text_of(*found) == item.bytes) << item.type;
  }

  ASSERT_TRUE(clipboard->offer(platform::text_for_pasting("dictated ✓")));
  EXPECT_EQ(testing::wl_paste("text/plain;charset=utf-8").value_or(""), "dictated ✓");
  EXPECT_EQ(testing::wl_paste(platform::kPasswordManagerHint).value_or(""), "secret");
  ASSERT_TRUE(clipboard->mark_paste());
  EXPECT_FALSE(clipboard->wait_for_paste_read(platform::kPasteReadLimit));

  auto restored = clipboard->restore(*earlier);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(*restored);
  expect_clipboard_holds(kUsersContent);
  EXPECT_EQ(clipboard->read().value_or(ClipboardContent{}), *earlier);
  EXPECT_EQ(testing::wl_paste("", true).value_or(""), "selected words");
}

TEST_F(DataControlTest, AnEmptyClipboardIsPutBackEmpty) {
  ASSERT_TRUE(clipboard->offer(ClipboardContent{}));
  auto earlier = clipboard->read();
  ASSERT_TRUE(earlier) << earlier.error();
  EXPECT_TRUE(earlier->empty());

  ASSERT_TRUE(clipboard->offer(platform::text_for_pasting("dictated")));
  EXPECT_EQ(testing::wl_paste("").value_or(""), "dictated");
  ASSERT_TRUE(clipboard->restore(*earlier).value_or(false));
  EXPECT_FALSE(testing::wl_paste_types()) << "the clipboard holds something again";
  EXPECT_TRUE(clipboard->read().value_or(platform::text_for_pasting("not read")).empty());
}

TEST_F(DataControlTest, MoreThan16MiBFailsAndChangesNothing) {
  ASSERT_TRUE(testing::wl_copy(dir.path(), "image/png", testing::image_bytes(platform::kClipboardContentLimit + 1)));
  ASSERT_TRUE(testing::eventually([] { return lists("image/png"); }, 10s));
  auto read = clipboard->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cannot read the clipboard: it holds more than 16 MiB, more than a paste can keep and put back");
  EXPECT_TRUE(lists("image/png"));
}

// Data control does not tell who reads: the paste's read is one of the
// text asked after the mark. Clipboard managers read a new clipboard as it
// appears (before), Klipper only the hint.
TEST_F(DataControlTest, ReadsBeforeTheMarkAndOfTheHintAreNotThePaste) {
  ASSERT_TRUE(testing::wl_copy(dir.path(), "text/plain;charset=utf-8", "the user's words"));
  ASSERT_TRUE(testing::eventually([] { return testing::wl_paste("").value_or("") == "the user's words"; }, 10s));
  auto window = testing::TypingWindow::open(dir / "pasted.txt", testing::wayland_window_place());
  ASSERT_TRUE(window) << window.error();
  auto earlier = clipboard->read();
  ASSERT_TRUE(earlier) << earlier.error();

  ASSERT_TRUE(clipboard->offer(platform::text_for_pasting("pasted — ✓")));
  ASSERT_TRUE(testing::wl_paste("text/plain;charset=utf-8"));  // before the mark
  ASSERT_TRUE(clipboard->mark_paste());
  ASSERT_TRUE(testing::wl_paste(platform::kPasswordManagerHint));
  EXPECT_FALSE(clipboard->wait_for_paste_read(kNoReadPatience));

  ASSERT_TRUE(keyboard->press(KEY_LEFTCTRL));
  ASSERT_TRUE(keyboard->tap(KEY_V));
  ASSERT_TRUE(keyboard->release(KEY_LEFTCTRL));
  EXPECT_TRUE(clipboard->wait_for_paste_read(platform::kPasteReadLimit));
  EXPECT_TRUE((*window)->shows("pasted — ✓")) << "the window shows \"" << (*window)->text() << "\"";
  ASSERT_TRUE(clipboard->restore(*earlier).value_or(false));
  expect_clipboard_holds({{"text/plain;charset=utf-8", "the user's words"}});
}

TEST_F(DataControlTest, ANewerCopyOfAnotherApplicationIsLeftAlone) {
  auto earlier = clipboard->read();
  ASSERT_TRUE(earlier) << earlier.error();
  ASSERT_TRUE(clipboard->offer(platform::text_for_pasting("dictated")));
  ASSERT_TRUE(clipboard->mark_paste());
  ASSERT_TRUE(testing::wl_copy(dir.path(), "text/plain;charset=utf-8", "copied meanwhile"));
  EXPECT_FALSE(clipboard->wait_for_paste_read(platform::kPasteReadLimit));
  auto restored = clipboard->restore(*earlier);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(*restored);
  expect_clipboard_holds({{"text/plain;charset=utf-8", "copied meanwhile"}});
}

// Data control where the compositor offers it, else X11, else a clear no.
TEST_F(OnWaylandDesktop, TheSessionChoosesDataControlThenX11) {
  {
    platform::SessionClipboard clipboard;
    ASSERT_TRUE(clipboard.read());
    EXPECT_EQ(clipboard.backend(), "wayland-data-control");
  }
  auto bare = testing::start_bare_compositor(dir.path());
  ASSERT_TRUE(bare) << bare.error();
  {
    ScopedEnv wayland("WAYLAND_DISPLAY", (dir / testing::kBareDisplay).c_str());
    // The choice is what this test checks; what the X11 clipboard of the
    // shared test display holds by now is the X11 clipboard tests' subject.
    platform::SessionClipboard clipboard;
    (void)clipboard.read();
    EXPECT_EQ(clipboard.backend(), "x11");
    ScopedEnv x11("DISPLAY", nullptr);
    platform::SessionClipboard none;
    auto nothing = none.read();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(),
              "cannot paste: this desktop gives no clipboard to paste through (cannot read the clipboard: this "
              "Wayland desktop offers no data control (zwlr_data_control_manager_v1); no X11 display)");
  }
}

}  // namespace
}  // namespace murmurly
