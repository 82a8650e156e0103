/*
 * Turns the text of a shortcut into modifiers and one key. The text is cut at each "+", and every
 * piece is normalised, tried as a modifier and, failing that, looked up as a key; the first piece
 * that is neither ends the parse with an error. All state is local to the call.
 */
#include "hotkey/shortcut.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace murmurly::hotkey {

namespace {

struct Word {
  std::string_view text;
  Key key;
};

// Looked up with words already normalised, so an entry with a capital letter, outer white space or
// a "+" could never match.
constexpr std::array kNamedKeys = {
    Word{"space", {Key::Kind::space}},         Word{"enter", {Key::Kind::enter}},
    Word{"return", {Key::Kind::enter}},        Word{"tab", {Key::Kind::tab}},
    Word{"esc", {Key::Kind::escape}},          Word{"escape", {Key::Kind::escape}},
    Word{"/", {Key::Kind::slash}},             Word{"slash", {Key::Kind::slash}},
    Word{"\\", {Key::Kind::backslash}},        Word{"backslash", {Key::Kind::backslash}},
    Word{"`", {Key::Kind::backquote}},         Word{"grave", {Key::Kind::backquote}},
    Word{"backquote", {Key::Kind::backquote}},
};

// Trims Unicode white space from both ends and lower-cases ASCII letters only,
// so that other characters reach the error text exactly as written.
std::string normalise(std::string_view piece) {
  const char* bytes = piece.data();
  std::int32_t begin = 0;
  std::int32_t end = static_cast<std::int32_t>(piece.size());
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, end, c);
    // A negative c marks malformed UTF-8. It ends the trimming before begin moves, so the bad
    // bytes stay in the word.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  std::string word(piece.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
  for (char& ch : word) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return word;
}

// Applies a modifier word to `modifiers`; false when the word is no modifier.
bool apply_modifier(std::string_view word, Modifiers& modifiers) {
  if (word == "alt" || word == "option") {
    modifiers.option = true;
  } else if (word == "ctrl" || word == "control") {
    modifiers.control = true;
  } else if (word == "shift") {
    modifiers.shift = true;
  } else if (word == "cmd" || word == "meta" || word == "super" || word == "win") {
    modifiers.command = true;
  } else {
    return false;
  }
  return true;
}

std::optional<Key> key_for_word(std::string_view word) {
  if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z') {
    return Key{Key::Kind::letter, static_cast<std::uint8_t>(word[0])};
  }
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') {
    // Letters and digits keep their character code, so "7" is stored as 55; function keys store
    // their number.
    return Key{Key::Kind::digit, static_cast<std::uint8_t>(word[0])};
  }
  // Accepts "f1" to "f12": "f12" gives 1 * 10 + 2 = 12, while "f13" is refused. "f0" and "f01"
  // fail the test on the second character and are not in the table either. A lone "f" was already
  // taken as a letter.
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f' && word[1] >= '1' && word[1] <= '9') {
    int number = word[1] - '0';
    if (word.size() == 3) {
      if (word[2] < '0' || word[2] > '9') return std::nullopt;
      number = number * 10 + (word[2] - '0');
    }
    if (number <= 12) return Key{Key::Kind::function, static_cast<std::uint8_t>(number)};
    return std::nullopt;
  }
  for (const auto& named : kNamedKeys) {
    if (named.text == word) return named.key;
  }
  return std::nullopt;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  Modifiers modifiers;
  std::optional<Key> key;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    // An empty text or a trailing "+", as in "alt+", yields an empty word, which is reported as an
    // unsupported key.
    std::string word = normalise(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (!apply_modifier(word, modifiers)) {
      auto named = key_for_word(word);
      if (!named) return fail(fmt::format("unsupported key: {}", word));
      key = *named;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached without a key only when every piece was a modifier, as in "ctrl+shift".
  if (!key) return fail("hotkey is missing a key");
  return Shortcut{modifiers, *key};
}

}  // namespace murmurly::hotkey
