// Cutting the dictation text into typing bursts, and handing them to the
// platform's typist in order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "output/injection.h"
#include "platform/injector.h"

namespace murmurly::injection {
namespace {

// Runs split_into_chunks and inject against two fake typists instead of a real display. The
// splitting tests compare complete chunk lists. The inject tests read back what a fake gathered:
// RecordingTypist keeps one entry per accepted call, so bursts and their order show, while
// LayoutTypist joins its input and tells typed text from pasted. Expected bursts are built with
// repeat, which joins copies of a piece with nothing between them.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SplitIntoChunks, CountsScalarValues) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chunks;
  };
  // ASCII, one byte per scalar value, so the byte offsets of substr are also character offsets: 0
  // to 19, 20 to 39, 40 to 44.
  const std::string forty_five = "The quick brown fox jumps over the lazy dog.!";
  const Case cases[] = {
      {"empty", "", {}},
      {"short", "hi", {"hi"}},
      {"exactly one chunk", repeat("a", 20), {repeat("a", 20)}},
      {"45 as 20, 20, 5", forty_five, {forty_five.substr(0, 20), forty_five.substr(20, 20), forty_five.substr(40)}},
      // 20 emoji are 80 bytes and 40 UTF-16 units, still one chunk.
      {"emoji outside the BMP", repeat("😀", 21), {repeat("😀", 20), "😀"}},
      {"accents and CJK", repeat("é", 19) + "日本", {repeat("é", 19) + "日", "本"}},
      {"CR LF is one line break", "a\r\nb\rc\n\td", {"a\nb\nc\n\td"}},
      {"CR LF across a chunk border", repeat("x", 19) + "\r\ny", {repeat("x", 19) + "\n", "y"}},
  };
  for (const auto& c : cases) {
    auto chunks = split_into_chunks(c.text);
    // Stops the test here on a failure, because the next line dereferences the result.
    ASSERT_TRUE(chunks) << c.name << ": " << chunks.error();
    EXPECT_EQ(*chunks, c.chunks) << c.name;
  }
}

TEST(SplitIntoChunks, RefusesIllFormedText) {
  // Three ways to be ill-formed: a byte that UTF-8 never uses, a lead byte without its
  // continuation, and an encoded surrogate (U+D800).
  for (std::string_view bad : {std::string_view("ab\xff"), std::string_view("\xc3"), std::string_view("\xed\xa0\x80")}) {
    auto chunks = split_into_chunks(bad);
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error(), "cannot type the text: it is not valid UTF-8");
  }
}

class RecordingTypist final : public platform::TextInjector {
 public:
  Status type_text(std::string_view utf8) override {
    // Compares with the number of bursts already kept: with fail_at = 1 the first call succeeds
    // and the second fails. A refused burst is not recorded.
    if (typed.size() == fail_at) return fail("the display went away");
    typed.emplace_back(utf8);
    return {};
  }
  Status end_text() override {
    ++ends;
    return {};
  }
  std::vector<std::string> typed;
  // A count that is never reached, so the typist accepts everything unless a test lowers it.
  std::size_t fail_at = SIZE_MAX;
  int ends = 0;
};

// A typist that reaches only some characters, and pastes.
class LayoutTypist final : public platform::TextInjector {
 public:
  explicit LayoutTypist(bool any_character) : any_character_(any_character) {}
  Status type_text(std::string_view utf8) override {
    typed += utf8;
    return {};
  }
  bool types_any_character() override { return any_character_; }
  Status paste_text(std::string_view utf8, platform::PasteKeys keys) override {
    pasted += utf8;
    paste_keys = keys;
    return {};
  }
  std::string typed;
  std::string pasted;
  // Stays empty until paste_text is called, so a missing paste cannot pass for one with the right
  // keys.
  std::optional<platform::PasteKeys> paste_keys;

 private:
  bool any_character_;
};

// With "auto", text is pasted when the typist cannot reach every character and the text holds more
// than plain ASCII and line breaks; "type" and "paste" decide regardless of both.
TEST(Inject, TheInsertMethodChoosesBetweenTypingAndPasting) {
  struct Case {
    const char* method;
    bool typist_reaches_every_character;
    const char* text;
    bool pasted;
  };
  const Case cases[] = {
      {"auto", false, "Plain ASCII, digits 123 and punctuation!\nSecond line", false},
      {"auto", false, "Grüße 🙂", true},
      {"auto", false, "a\ttab", true},  // only line breaks count as plain
      {"auto", true, "Grüße 🙂", false},  // the typist reaches it: typed, as on X11 and wlroots
      {"type", false, "Grüße 🙂", false},
      {"paste", true, "plain", true},
  };
  for (const auto& c : cases) {
    LayoutTypist typist(c.typist_reaches_every_character);
    InsertOptions options;
    options.insert_method = c.method;
    options.paste_keys = platform::PasteKeys::ctrl_shift_v;
    ASSERT_TRUE(inject(&typist, c.text, options));
    EXPECT_EQ(c.pasted ? typist.pasted : typist.typed, c.text) << c.method << ": " << c.text;
    // The other route must stay unused, or the text would arrive twice.
    EXPECT_TRUE((c.pasted ? typist.typed : typist.pasted).empty()) << c.method << ": " << c.text;
    if (c.pasted) {
      EXPECT_EQ(typist.paste_keys, platform::PasteKeys::ctrl_shift_v);
    }
  }
}

TEST(Inject, TypesTheChunksInOrder) {
  RecordingTypist typist;
  // 44 ASCII letters and one two-byte letter: 46 bytes but 45 characters, so the bursts are 20, 20
  // and 5.
  const std::string text = repeat("ab", 22) + "ü";  // 45 scalar values
  ASSERT_TRUE(inject(&typist, text));
  EXPECT_EQ(typist.typed, (std::vector<std::string>{repeat("ab", 10), repeat("ab", 10), "ababü"}));
  // Called once after the last burst, not once per burst.
  EXPECT_EQ(typist.ends, 1);
}

TEST(Inject, EmptyTextTypesNothingEvenWithoutATypist) {
  RecordingTypist typist;
  EXPECT_TRUE(inject(&typist, ""));
  EXPECT_TRUE(typist.typed.empty());
  EXPECT_EQ(typist.ends, 0);
  // Empty text succeeds before a typist is needed; the same null pointer with "hello" is an error.
  EXPECT_TRUE(inject(static_cast<platform::TextInjector*>(nullptr), ""));
}

TEST(Inject, FailuresAreReportedAndLeaveEarlierChunksTyped) {
  RecordingTypist typist;
  // 50 letters make bursts of 20, 20 and 10; the second is refused, so just the first is kept.
  typist.fail_at = 1;
  auto status = inject(&typist, repeat("z", 50));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "the display went away");
  EXPECT_EQ(typist.typed, std::vector<std::string>{repeat("z", 20)});
  EXPECT_EQ(typist.ends, 1) << "what typing changed is put back after a failure too";

  auto nowhere = inject(static_cast<platform::TextInjector*>(nullptr), "hello");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "typing into other applications is not available here");

  // Nothing at all is typed from a text that cannot be read.
  RecordingTypist untouched;
  // The bad byte comes after twelve good ones, which shows that the text is checked as a whole
  // before the first burst.
  EXPECT_FALSE(inject(&untouched, "fine so far \xff"));
  EXPECT_TRUE(untouched.typed.empty());
  EXPECT_EQ(untouched.ends, 0);
}

}  // namespace
}  // namespace murmurly::injection
