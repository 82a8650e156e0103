// The X11 clipboard on the test session's display, with real programs on
// the other side: an application that copied (GTK), xclip reading as any
// program or clipboard manager would, an application pasting with Ctrl+V,
// and the desktop's clipboard manager taking the content over at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_peers.h"
#include "fixtures/file_contents.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "x11_session.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardContent;
using testing::Copied;

// Long enough for a read that did happen to have been answered.
constexpr auto kNoReadPatience = 500ms;

const std::vector<Copied> kUsersContent = {
    {"text/plain;charset=utf-8", "Grüße, naïve café — 日本語 ✓ 🙂\nline 2"},
    {"UTF8_STRING", "Grüße, naïve café — 日本語 ✓ 🙂\nline 2"},
    {"text/uri-list", "file:///home/user/Pictures/a%20photo.png\r\n"},
    // Larger than a property takes at once: INCR both ways.
    {"image/png", testing::image_bytes(3 << 20)},
};

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_display()) GTEST_SKIP() << testing::kNeedsDisplay;
    auto opened = platform::X11Clipboard::open();
    ASSERT_TRUE(opened) << opened.error();
    clipboard = std::move(*opened);
  }

  std::unique_ptr<testing::CopyingApplication> user_copies(const std::vector<Copied>& items,
                                                           const std::string& primary = "") {
    auto started = testing::CopyingApplication::start(dir.path(), items, {}, primary);
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  // What any other program reading the clipboard gets, type by type.
  void expect_clipboard_holds(const std::vector<Copied>& items) {
    for (const auto& item : items) {
      auto read = testing::xclip_read(item.type);
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(*read == item.bytes) << item.type << ": " << read->size() << " bytes, not " << item.bytes.size();
    }
  }

  testing::TempDir dir;
  std::unique_ptr<platform::X11Clipboard> clipboard;
};

// Who owns a selection now, as another client of the display sees it.
xcb_window_t selection_owner(std::string_view selection) {
  auto display = platform::x11::open_display("test");
  if (!display) return XCB_NONE;
  const xcb_atom_t atom = platform::x11::intern_atom(display->get(), selection);
  platform::x11::Owned<xcb_get_selection_owner_reply_t> reply(
      xcb_get_selection_owner_reply(display->get(), xcb_get_selection_owner(display->get(), atom), nullptr));
  return reply ? reply->owner : xcb_window_t{XCB_NONE};
}

void expect_content(const ClipboardContent& content, const std::vector<Copied>& items) {
  EXPECT_EQ(content.items.size(), items.size());
  for (const auto& item : items) {
    const auto* found = content.find(item.type);
    ASSERT_NE(found, nullptr) << item.type;
    EXPECT_TRUE(testing::text_of(*found) == item.bytes) << item.type;
  }
}

// The paste whose application never reads: the content is put back after
// the limit all the same, every type byte for byte, and the primary
// selection stays the application's.
TEST_F(X11ClipboardTest, TheUsersContentComesBackByteForByteAfterAPasteNobodyRead) {
  auto user = user_copies(kUsersContent, "selected words");
  ASSERT_TRUE(user);
  auto earlier = clipboard->read();
  ASSERT_TRUE(earlier) << earlier.error();
  expect_content(*earlier, kUsersContent);

  ASSERT_TRUE(clipboard->offer(platform::text_for_pasting("dictated ✓")));
  EXPECT_EQ(testing::xclip_read("UTF8_STRING").value_or(""), "dictated ✓");
  EXPECT_EQ(testing::xclip_read(platform::kPasswordManagerHint).value_or(""), "secret");
  ASSERT_TRUE(clipboard->mark_paste());
  EXPECT_FALSE(clipboard->wait_for_paste_read(platform::kPasteReadLimit));

  auto restored = clipboard->restore(*earlier);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(*restored);
  expect_clipboard_holds(kUsersContent);
  EXPECT_EQ(clipboard->read().value_or(ClipboardContent{}), *earlier);
  EXPECT_EQ(testing::xclip_read("UTF8_STRING", {}, "primary").value_or(""), "selected words");
}

TEST_F(X11ClipboardTest, AnEmptyClipboardIsPutBackEmpty) {
  ASSERT_TRUE(clipboard->offer(ClipboardContent{}));
  auto earlier = clipboard->read();
  ASSERT_TRUE(earlier) << earlier.error();
  EXPECT_TRUE(earlier->empty());

  ASSERT_TRUE(clipboard->offer(platform::text_for_pasting("dictated")));
  EXPECT_EQ(testing::xclip_read("UTF8_STRING").value_or(""), "dictated");
  ASSERT_TRUE(clipboard->restore(*earlier).value_or(false));
  EXPECT_FALSE(testing::xclip_read("TARGETS")) << "the clipboard has an owner again";
  EXPECT_TRUE(clipboard->read().value_or(platform::text_for_pasting("not read")).empty());
}

// More than a paste keeps: reading fails, and the application keeps the clipboard.
TEST_F(X11ClipboardTest, MoreThan16MiBFailsAndChangesNothing) {
  const std::size_t limit = platform::kClipboardContentLimit;
  const std::vector<std::vector<Copied>> cases = {
      {{"image/png", testing::image_bytes(limit + 1)}},
      {{"image/png", testing::image_bytes(limit / 2 + 1)}, {"image/bmp", testing::image_bytes(limit / 2)}},
  };
  for (const auto& items : cases) {
    auto user = user_copies(items);
    ASSERT_TRUE(user);
    auto read = clipboard->read();
    ASSERT_FALSE(read) << items.size() << " types were read";
    EXPECT_EQ(read.error(), "cannot read the clipboard: it holds more than 16 MiB, more than a paste can keep and put back");
    EXPECT_FALSE(user->lost_the_clipboard());
    auto targets = testing::xclip_read("TARGETS");
    ASSERT_TRUE(targets) << targets.error();
    EXPECT_NE(targets->find("image/png"), std::string::npos) << *targets;
  }
}

// A clipboard manager reads the new clipboard whenever it likes; only the
// application that has the focus when the paste shortcut goes out pastes.
TEST_F(X11ClipboardTest, OnlyTheReadOfTheFocusedApplicationAfterTheMarkIsThePaste) {
  auto user = user_copies({{"UTF8_STRING", "the user's words"}});
  ASSERT_TRUE(user);
  auto window = testing::TypingWindow::open(dir / "pasted.txt");
  ASSERT_TRUE(window) << window.error();
  auto earlier = clipboard->read();
  ASSERT_TRUE(earlier) << earlier.error();

  ASSERT_TRUE(clipboard->offer(platform::text_for_pasting("pasted — ✓")));
  ASSERT_TRUE(testing::xclip_read("UTF8_STRING"));  // before the mark
  ASSERT_TRUE(clipboard->mark_paste());
  ASSERT_TRUE(testing::xclip_read("UTF8_STRING"));  // another client, after it
  ASSERT_TRUE(testing::xclip_read(platform::kPasswordManagerHint));
  EXPECT_FALSE(clipboard->wait_for_paste_read(kNoReadPatience));

  ASSERT_TRUE(testing::xdotool({"key", "ctrl+v"}));
  EXPECT_TRUE(clipboard->wait_for_paste_read(platform::kPasteReadLimit));
  EXPECT_TRUE((*window)->shows("pasted — ✓")) << "the window shows \"" << (*window)->text() << "\"";
  ASSERT_TRUE(clipboard->restore(*earlier).value_or(false));
  expect_clipboard_holds({{"UTF8_STRING", "the user's words"}});
}

// The user copies something else while the paste waits: that copy stays.
TEST_F(X11ClipboardTest, ANewerCopyOfAnotherApplicationIsLeftAlone) {
  auto earlier = clipboard->read();
  ASSERT_TRUE(earlier) << earlier.error();
  ASSERT_TRUE(clipboard->offer(platform::text_for_pasting("dictated")));
  ASSERT_TRUE(clipboard->mark_paste());
  auto user = user_copies({{"UTF8_STRING", "copied meanwhile"}});
  ASSERT_TRUE(user);
  EXPECT_FALSE(clipboard->wait_for_paste_read(platform::kPasteReadLimit));
  auto restored = clipboard->restore(*earlier);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(*restored);
  expect_clipboard_holds({{"UTF8_STRING", "copied meanwhile"}});
}

// The desktop's clipboard manager (Xfce's settings daemon, which keeps the
// clipboard of programs that end) is handed the content when the process
// ends, every type of it.
TEST_F(X11ClipboardTest, AtTheEndTheContentIsHandedToTheClipboardManager) {
  auto manager = testing::HelperProcess::start(
      {"/bin/sh", "-c", "echo started; exec xfsettingsd --disable-wm-check"}, {}, dir / "xfsettingsd.log");
  ASSERT_TRUE(manager) << manager.error();
  ASSERT_TRUE(testing::eventually([] { return selection_owner("CLIPBOARD_MANAGER") != XCB_NONE; }, 10s))
      << testing::read_file(dir / "xfsettingsd.log");

  const std::vector<Copied> kept = {kUsersContent[0], kUsersContent[2], kUsersContent[3]};
  auto user = user_copies(kept);
  ASSERT_TRUE(user);
  auto earlier = clipboard->read();
  ASSERT_TRUE(earlier) << earlier.error();
  ASSERT_TRUE(clipboard->offer(platform::text_for_pasting("dictated")));
  ASSERT_TRUE(clipboard->restore(*earlier).value_or(false));
  user.reset();
  clipboard.reset();

  EXPECT_NE(selection_owner("CLIPBOARD"), XCB_NONE);
  expect_clipboard_holds(kept);
}

}  // namespace
}  // namespace murmurly
