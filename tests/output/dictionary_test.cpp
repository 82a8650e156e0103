// Rewriting a transcription through the dictionary rules.
#include <gtest/gtest.h>

#include <random>

#include "common/text.h"
#include "output/dictionary.h"

namespace murmurly {
namespace {

// Tests dictionary::apply in three ways: a table of chosen cases, a comparison with a plain ASCII
// implementation on random input, and properties that must hold for random Unicode and broken
// bytes. In all of them the rules run in list order, each over the full result of the one before.
// The random tests start from fixed seeds, so a failing round comes back when the test is run
// again.
DictEntry rule(std::string spoken, std::string replacement, bool case_sensitive = false, bool enabled = true) {
  return {.id = "", .spoken = std::move(spoken), .replacement = std::move(replacement),
          .case_sensitive = case_sensitive, .enabled = enabled, .updated_at = ""};
}

// Stands for the case_sensitive argument in the table; a rule without it ignores case.
constexpr bool kExact = true;

TEST(DictionaryApply, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<DictEntry> rules;
    std::string expected;
  };
  // Offsets are the hard part. İ takes two bytes but lowercases to three (i and U+0307), and ẞ
  // goes from three to two, so a position in the lowercased text is not one in the original. For
  // "Aİ" the lowercased text does contain "ai", but that match would end between i and its dot, so
  // the text stays as it is.
  const Case cases[] = {
      {"no rules", "Leave Me", {}, "Leave Me"},
      {"inside words, replacement keeps its case", "Cat concatenate CAT", {rule("cat", "dog")},
       "dog condogenate dog"},
      {"exact case", "Cat concatenate CAT", {rule("cat", "dog", kExact)}, "Cat condogenate CAT"},
      {"left to right without overlap", "aaa", {rule("aa", "b", kExact)}, "ba"},
      {"replacement not rescanned", "aaa", {rule("a", "ab", kExact)}, "ababab"},
      {"replacement not rescanned, any case", "aAa", {rule("a", "ab")}, "ababab"},
      {"rules chain in order", "a", {rule("a", "b"), rule("b", "c")}, "c"},
      {"rules chain in order, reversed", "a", {rule("b", "c"), rule("a", "b")}, "b"},
      {"empty replacement deletes", "um, so um yes", {rule("um", "")}, ", so  yes"},
      {"empty spoken skipped", "text", {rule("", "x"), rule("", "x", kExact)}, "text"},
      {"disabled skipped", "text", {rule("text", "x", false, false)}, "text"},
      {"replacement as written", "github GITHUB", {rule("Github", "GitHub")}, "GitHub GitHub"},
      {"accented capitals", "l'école, L'ÉCOLE", {rule("ÉCOLE", "school")}, "l'school, L'school"},
      {"Greek final sigma", "ΟΔΟΣ ΟΔΟΣ", {rule("οδος", "road")}, "road road"},
      {"NUL is an ordinary character", std::string("a\0b", 3), {rule(std::string(1, '\0'), " ", kExact)}, "a b"},
      // Lowercase forms of another length: only whole characters match, and
      // the text around keeps its place.
      {"after a growing capital", "İİ cat", {rule("cat", "dog")}, "İİ dog"},
      {"after a shrinking capital", "ẞẞẞ CAT", {rule("cat", "dog")}, "ẞẞẞ dog"},
      {"not a part of a capital's form", "İstanbul is", {rule("i", "X")}, "İstanbul Xs"},
      {"a match may not end inside a capital's form", "Aİ", {rule("ai", "X")}, "Aİ"},
      {"the whole form of a growing capital", "İstanbul", {rule("i\u0307stanbul", "City")}, "City"},
      {"shrinking capital matched whole", "5 \u212A and 5 K", {rule("k", "kelvin")}, "5 kelvin and 5 kelvin"},
      {"shrinking capital inside a match", "STRAẞE cat", {rule("straße", "street")}, "street cat"},
      // Ill-formed bytes become U+FFFD before matching, so no rule can split a character.
      {"ill-formed text", "caf\xC3 cat", {rule("cat", "dog", kExact)}, "caf\uFFFD dog"},
      {"ill-formed spoken never splits a character", "é", {rule("\xA9", "x", kExact)}, "é"},
  };
  for (const auto& c : cases) {
    std::string result = dictionary::apply(c.text, c.rules);
    EXPECT_EQ(result, c.expected) << c.name;
    // Checked on each row, because the ill-formed inputs must come out as valid UTF-8 too.
    EXPECT_TRUE(text::is_valid_utf8(result)) << c.name;
  }
}

// The rules as read, for ASCII text only: compare character by character.
std::string reference_apply(std::string text, const std::vector<DictEntry>& rules) {
  auto fold = [](std::string s, bool exact) {
    // Folding maps one byte to one byte, so positions in the folded copy also hold in the text.
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    if (!exact)
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& r : rules) {
    // An empty phrase would match everywhere with length zero, and the loop below would never
    // advance.
    if (!r.enabled || r.spoken.empty()) continue;
    // The folded copy serves only for comparing; output is taken from text, so unmatched
    // characters keep their case.
    const std::string hay = fold(text, r.case_sensitive);
    const std::string needle = fold(r.spoken, r.case_sensitive);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (hay.compare(i, needle.size(), needle) == 0) {
        out += r.replacement;
        // Jumping past the whole match rules out overlaps: for "aa" to "b" on "aaa", the match at
        // 0 moves on to 2 and the last a is copied, giving "ba".
        i += needle.size();
      } else {
        out += text[i++];
      }
    }
    // The next rule sees this result, which is how a to b followed by b to c turns "a" into "c".
    text = std::move(out);
  }
  return text;
}

// min and max count pieces, not bytes, and a minimum of 0 can give an empty string. The list must
// not be empty, or size() - 1 would wrap around.
std::string pick(std::mt19937& rng, const std::vector<std::string>& pieces, int min, int max) {
  std::string out;
  int n = std::uniform_int_distribution<int>(min, max)(rng);
  for (int i = 0; i < n; ++i) out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
  return out;
}

// Phrases of zero to three pieces make empty ones turn up, and about one rule in ten is disabled,
// so the skipping paths are covered as well.
std::vector<DictEntry> random_rules(std::mt19937& rng, const std::vector<std::string>& pieces) {
  std::vector<DictEntry> rules;
  int n = std::uniform_int_distribution<int>(0, 4)(rng);
  std::bernoulli_distribution coin(0.5), mostly(0.9);
  for (int i = 0; i < n; ++i)
    rules.push_back(rule(pick(rng, pieces, 0, 3), pick(rng, pieces, 0, 3), coin(rng), mostly(rng)));
  return rules;
}

TEST(DictionaryApply, MatchesAStraightforwardReadingOnAscii) {
  std::mt19937 rng(20250314);
  // So few letters make matches, overlaps and chained rules frequent. They must stay ASCII because
  // the reference folds single bytes.
  const std::vector<std::string> pieces = {"a", "A", "b", "B", " "};
  for (int round = 0; round < 20000; ++round) {
    std::string text = pick(rng, pieces, 0, 24);
    auto rules = random_rules(rng, pieces);
    ASSERT_EQ(dictionary::apply(text, rules), reference_apply(text, rules)) << "round " << round << ": " << text;
  }
}

TEST(DictionaryApply, ResultIsWellFormedForAnyText) {
  std::mt19937 rng(7);
  // Some pieces are fragments: \xC3 followed by \xA9 joins into a valid é, while either alone is
  // ill-formed. The NUL is built with a length because a plain literal would end at it.
  const std::vector<std::string> pieces = {
      "a", "I", "i", "İ", "ı", "\u0307", "ẞ", "ß", "SS", "K", "k", "\u212A", "Σ", "σ", "ς",
      "É", "é", "E\u0301", "Ω", "\u2126", " ", "\xC3", "\xA9", "\xF0\x9F", "😀", std::string(1, '\0')};
  for (int round = 0; round < 20000; ++round) {
    std::string text = pick(rng, pieces, 0, 16);
    auto rules = random_rules(rng, pieces);
    std::string result = dictionary::apply(text, rules);
    ASSERT_TRUE(text::is_valid_utf8(result)) << "round " << round << ": " << text;
    // Rules that replace a phrase by itself, in the same case, change nothing.
    for (auto& r : rules) {
      // Without exact case a rule could still alter the text: "a" replaced by "a" would turn "A"
      // into "a".
      r.case_sensitive = true;
      r.replacement = r.spoken;
    }
    // The comparison is with the repaired text, not the original, since ill-formed bytes become
    // U+FFFD even when the rule list is empty.
    ASSERT_EQ(dictionary::apply(text, rules), text::to_utf8_lossy(text)) << "round " << round;
  }
}

}  // namespace
}  // namespace murmurly
