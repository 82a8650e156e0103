// Typing into a real application window on the X display, whatever the
// characters and the keyboard layout.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "every_script.h"
#include "fixtures/temp_dir.h"
#include "hotkey/shortcut.h"
#include "output/injection.h"
#include "platform/linux/x11/x11_hotkeys.h"
#include "platform/linux/x11/x11_injector.h"
#include "x11_session.h"

namespace murmurly {
namespace {

class X11Typing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_display()) GTEST_SKIP() << testing::kNeedsDisplay;
    auto started = testing::TypingWindow::open(dir / "typed.txt");
    ASSERT_TRUE(started) << started.error();
    target = std::move(*started);
    auto client = testing::OtherClient::connect();
    ASSERT_TRUE(client) << client.error();
    other.emplace(std::move(*client));
  }

  platform::x11::KeyboardMapping keymap() {
    auto mapping = other->keyboard_mapping();
    EXPECT_TRUE(mapping) << mapping.error();
    return mapping ? *mapping : platform::x11::KeyboardMapping{};
  }

  testing::TempDir dir;
  std::unique_ptr<testing::TypingWindow> target;
  std::optional<testing::OtherClient> other;
  platform::X11TextInjector typist;
};

TEST_F(X11Typing, EveryScriptArrivesExactly) {
  testing::expect_every_script_arrives(typist, *target);
}

TEST_F(X11Typing, ALongTextArrivesWholeAndTheKeyboardMappingIsRestored) {
  const auto before = keymap();
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "Paragraph " + std::to_string(i) + ": Zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich, ";
    text += "\"quoted\" & (bracketed) — 日本語 😀\n";
  }
  auto typed = injection::inject(&typist, text);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_TRUE(target->shows(text)) << "the window shows \"" << target->text() << "\"";
  EXPECT_TRUE(keymap() == before);
}

// More distinct characters in one go than the keyboard has unused key codes:
// they are typed in turns. A typist that goes away gives its key codes back.
TEST_F(X11Typing, MoreDistinctCharactersThanFreeKeyCodes) {
  const auto before = keymap();
  const std::size_t free_codes = before.unused_keycodes().size();
  ASSERT_GT(free_codes, 0u);
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + free_codes + 25; ++c) {
    // CJK ideographs: three UTF-8 bytes each.
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  {
    platform::X11TextInjector short_lived;
    ASSERT_TRUE(short_lived.type_text(text));
    EXPECT_TRUE(target->shows(text)) << "the window shows \"" << target->text() << "\"";
    EXPECT_FALSE(keymap() == before);
  }
  EXPECT_TRUE(keymap() == before);
}

// Each change of the mapping makes every X client reload its keymap, so text
// of the layout is typed on its own keys, and a character lent a key code
// keeps it for the rest of the text.
TEST_F(X11Typing, TheKeyboardMappingChangesOnlyForCharactersTheLayoutLacks) {
  (void)other->mapping_changes();
  const std::string plain = "Plain text: on its own keys, 1+1=2 & \"quotes\"!\tdone\n";
  ASSERT_TRUE(injection::inject(&typist, plain));
  EXPECT_TRUE(target->shows(plain));
  EXPECT_EQ(other->mapping_changes(), 0);

  std::string lacking;
  for (int i = 0; i < 10; ++i) lacking += "é😀 ";  // several bursts
  ASSERT_TRUE(injection::inject(&typist, lacking));
  EXPECT_TRUE(target->shows(plain + lacking));
  const int changes = other->mapping_changes();
  EXPECT_GT(changes, 0);
  EXPECT_LE(changes, 4) << "two characters lent once and given back once";
}

// A quick reply can be ready while the user is still letting go of the
// shortcut: typed then, held modifiers would turn the characters into the
// target's shortcuts, and a grabbed key would send them all to its grab.
TEST_F(X11Typing, TypingWaitsUntilNoKeyIsHeld) {
  struct Case {
    const char* name;
    const char* key;
    bool grabbed;                                           // as the global shortcut grabs its key
    std::optional<std::chrono::milliseconds> released_after;  // never: held throughout
  };
  const Case cases[] = {
      {"Alt let go of soon", "alt", false, std::chrono::milliseconds(400)},
      {"the shortcut's grabbed key let go of soon", "F9", true, std::chrono::milliseconds(400)},
      {"Ctrl held throughout", "ctrl", false, std::nullopt},
  };
  const std::string text = "wq émoji 😀\n";
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::X11HotkeyService hotkeys;
    if (c.grabbed) {
      ASSERT_TRUE(hotkeys.register_shortcut(*hotkey::parse_shortcut(c.key), [](platform::KeyState) {}));
    }
    ASSERT_TRUE(testing::xdotool({"keydown", c.key}));
    std::thread release_later;
    if (c.released_after) {
      release_later = std::thread([&c] {
        std::this_thread::sleep_for(*c.released_after);
        (void)testing::xdotool({"keyup", c.key});
      });
    }
    auto typed = injection::inject(&typist, text);
    if (release_later.joinable()) release_later.join();
    (void)testing::xdotool({"keyup", c.key});

    if (c.released_after) {
      ASSERT_TRUE(typed) << typed.error();
      expected += text;
    } else {
      ASSERT_FALSE(typed);
      EXPECT_EQ(typed.error(), "cannot type the text: a key is still held down");
    }
    EXPECT_TRUE(target->shows(expected)) << "the window shows \"" << target->text() << "\"";
  }
}

TEST_F(X11Typing, EmptyTextTypesNothing) {
  const auto before = keymap();
  ASSERT_TRUE(injection::inject(&typist, ""));
  ASSERT_TRUE(injection::inject(&typist, "."));
  EXPECT_TRUE(target->shows("."));
  EXPECT_TRUE(keymap() == before);
}

}  // namespace
}  // namespace murmurly
