// The shortcut grammar: what users may write and the errors they get.
#include <gtest/gtest.h>

#include "hotkey/shortcut.h"

namespace murmurly::hotkey {
namespace {

// The arguments are positional, so a swapped pair still compiles. In the tables below Alt and
// Option set the first flag, and Cmd, Super, Win and Meta all set the last.
Modifiers mods(bool option, bool control, bool shift, bool command) { return {option, control, shift, command}; }

// Pieces between plus signs may come in any order and letter case, with white space around them. A
// repeated modifier counts once, and of two keys the later one stays: "A+B" gives the letter b.
TEST(ParseShortcut, AcceptedTexts) {
  struct Case {
    const char* text;
    Shortcut expected;
  };
  const Modifiers none;
  // A letter is expected in lower case and a digit as its character ('7'), but a function key as
  // its plain number (12).
  const Case cases[] = {
      {"Alt+Space", {mods(true, false, false, false), {Key::Kind::space}}},
      {" ctrl + SHIFT + k ", {mods(false, true, true, false), {Key::Kind::letter, 'k'}}},
      {"Cmd+Option+F12", {mods(true, false, false, true), {Key::Kind::function, 12}}},
      {"Super+Alt+F12", {mods(true, false, false, true), {Key::Kind::function, 12}}},
      {"win+alt+f12", {mods(true, false, false, true), {Key::Kind::function, 12}}},
      {"meta+control+f1", {mods(false, true, false, true), {Key::Kind::function, 1}}},
      {"F5", {none, {Key::Kind::function, 5}}},
      {"f10", {none, {Key::Kind::function, 10}}},
      {"A+B", {none, {Key::Kind::letter, 'b'}}},
      {"Space+Alt", {mods(true, false, false, false), {Key::Kind::space}}},
      {"alt+alt+7", {mods(true, false, false, false), {Key::Kind::digit, '7'}}},
      {"Shift+Return", {mods(false, false, true, false), {Key::Kind::enter}}},
      {"Shift+enter", {mods(false, false, true, false), {Key::Kind::enter}}},
      {"ctrl+TAB", {mods(false, true, false, false), {Key::Kind::tab}}},
      {"Esc", {none, {Key::Kind::escape}}},
      {"alt+escape", {mods(true, false, false, false), {Key::Kind::escape}}},
      {"ctrl+/", {mods(false, true, false, false), {Key::Kind::slash}}},
      {"ctrl+Slash", {mods(false, true, false, false), {Key::Kind::slash}}},
      {"ctrl+\\", {mods(false, true, false, false), {Key::Kind::backslash}}},
      {"ctrl+backslash", {mods(false, true, false, false), {Key::Kind::backslash}}},
      {"ctrl+`", {mods(false, true, false, false), {Key::Kind::backquote}}},
      {"ctrl+grave", {mods(false, true, false, false), {Key::Kind::backquote}}},
      {"ctrl+Backquote", {mods(false, true, false, false), {Key::Kind::backquote}}},
      // No-break space and ideographic space are white space too.
      {"\u00a0alt\u3000+\tspace\n", {mods(true, false, false, false), {Key::Kind::space}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text << " gave " << describe(*parsed);
  }
}

// "hotkey is missing a key" is for texts made of modifiers alone. An empty piece counts as a key
// with an empty name, so "Alt+" ends in "unsupported key: " with its trailing space.
TEST(ParseShortcut, RefusedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // F0 and F13 lie just outside the accepted function keys, F1 and F12 being accepted above. The
  // error quotes the piece trimmed and lower-cased: " AB " is named "ab".
  const Case cases[] = {
      {"Alt+Shift", "hotkey is missing a key"},
      {"ctrl", "hotkey is missing a key"},
      {"Alt+PageUp", "unsupported key: pageup"},
      {"Alt+", "unsupported key: "},
      {"", "unsupported key: "},
      {"+", "unsupported key: "},
      {"Ctrl+;", "unsupported key: ;"},
      {"Ctrl++", "unsupported key: "},
      {"Ctrl+F13", "unsupported key: f13"},
      {"F0", "unsupported key: f0"},
      {"Alt+Left", "unsupported key: left"},
      {"Alt+KP_1", "unsupported key: kp_1"},
      {"Ctrl+ AB ", "unsupported key: ab"},
      // Only ASCII letters are lower-cased; everything else is named as written.
      {"Alt+É", "unsupported key: É"},
      // The first bad piece fails, before a missing key is noticed.
      {"hyper+shift", "unsupported key: hyper"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    // The message dereferences the result only when parsing succeeded against expectation, as a
    // failed assertion alone evaluates it.
    ASSERT_FALSE(parsed) << c.text << " gave " << describe(*parsed);
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(DescribeShortcut, SpellsEveryPartOnce) {
  // The order of the output is fixed, whatever order was typed: Super, Ctrl, Alt, Shift, then the
  // key, with the letter in upper case.
  EXPECT_EQ(describe(*parse_shortcut("k+shift+ctrl+alt+cmd")), "Super+Ctrl+Alt+Shift+K");
  EXPECT_EQ(describe(*parse_shortcut("f5")), "F5");
  EXPECT_EQ(describe(*parse_shortcut("alt+space")), "Alt+Space");
}

}  // namespace
}  // namespace murmurly::hotkey
