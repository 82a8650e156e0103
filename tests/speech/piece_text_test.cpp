// How the pieces' texts join, what each piece is told of what came before,
// and which of the dictionary's words the recogniser is told to expect.
#include <gtest/gtest.h>

#include "engines/piece_text.h"
#include "pipeline/transcribe.h"
#include "store/dictionary_store.h"

namespace murmurly {
namespace {

struct JoinCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string joined;
};

class JoiningPieces : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoiningPieces, OneSpaceBetweenNoneBeforeClosingPunctuation) {
  std::string text;
  for (const auto& piece : GetParam().pieces) pieces::append_piece(text, piece);
  EXPECT_EQ(text, GetParam().joined);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JoiningPieces,
    ::testing::Values(JoinCase{"two_sentences", {"Hello there.", "How are you?"}, "Hello there. How are you?"},
                      JoinCase{"no_doubled_spaces", {"Hello there. ", "  how are you"}, "Hello there. how are you"},
                      JoinCase{"comma_starts_a_piece", {"Well", ", that settles it."}, "Well, that settles it."},
                      JoinCase{"full_stop_starts_a_piece", {"the end", "."}, "the end."},
                      JoinCase{"closing_bracket_and_quote", {"(see above", ") and \u201cthis", "\u201d too"},
                               "(see above) and \u201cthis\u201d too"},
                      JoinCase{"ellipsis", {"and then", "\u2026 nothing"}, "and then\u2026 nothing"},
                      JoinCase{"opening_bracket_gets_its_space", {"one", "(two)"}, "one (two)"},
                      JoinCase{"empty_and_blank_pieces_add_nothing", {"", "one", " ", "\n", "two"}, "one two"},
                      JoinCase{"non_latin", {"Привет.", "Как дела?"}, "Привет. Как дела?"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(PiecePrompt, GlossaryFirstThenTheEndOfTheTextSoFar) {
  EXPECT_EQ(pieces::prompt_for({}, ""), "");
  EXPECT_EQ(pieces::prompt_for({"Kubernetes", "Murmurly"}, ""), "Kubernetes, Murmurly.");
  EXPECT_EQ(pieces::prompt_for({}, "  So far, so good. "), "So far, so good.");
  EXPECT_EQ(pieces::prompt_for({"Kubernetes"}, "We deployed it."), "Kubernetes. We deployed it.");
  // Terms are one line each, blank ones and repeats left out.
  EXPECT_EQ(pieces::prompt_for({"New\nYork", " ", "Go", "Go", "Google"}, ""), "New York, Go, Google.");
}

TEST(PiecePrompt, AlwaysFitsAndKeepsWholeWordsAndTerms) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "word" + std::to_string(i) + " ";
  std::vector<std::string> glossary;
  for (int i = 0; i < 100; ++i) glossary.push_back("Term" + std::to_string(i));
  const auto prompt = pieces::prompt_for(glossary, long_text);
  EXPECT_LE(prompt.size(), pieces::kPromptBytes);
  // The carried text is the end of the text, from a word's start.
  EXPECT_TRUE(prompt.ends_with("word199")) << prompt;
  const auto carried = prompt.substr(prompt.find(". ") + 2);
  EXPECT_LE(carried.size(), pieces::kCarriedBytes);
  EXPECT_TRUE(carried.starts_with("word")) << carried;
  // The glossary takes the room left, most important terms first, whole.
  EXPECT_TRUE(prompt.starts_with("Term0, Term1, ")) << prompt;
  EXPECT_GT(prompt.find(". word"), pieces::kPromptBytes - pieces::kCarriedBytes - 20);
  // A term too long for the room is left out; the shorter ones after it still go in.
  EXPECT_EQ(pieces::prompt_for({std::string(300, 'x'), "Short"}, ""), "Short.");
  // Text in any script is carried from a character boundary.
  std::string cyrillic;
  for (int i = 0; i < 80; ++i) cyrillic += "ж";
  const auto from_cyrillic = pieces::prompt_for({}, cyrillic);
  EXPECT_LE(from_cyrillic.size(), pieces::kCarriedBytes);
  EXPECT_EQ(from_cyrillic.size() % 2, 0u);
}

TEST(Glossary, EnabledReplacementsMostRecentlyChangedFirst) {
  std::vector<DictEntry> entries = {
      {"1", "kuber", "Kubernetes", false, true, "2026-01-02T10:00:00+00:00"},
      {"2", "murmur", "Murmurly", false, true, "2026-03-01T10:00:00+00:00"},
      {"3", "old", "Disabled", false, false, "2026-04-01T10:00:00+00:00"},
      {"4", "pg", "PostgreSQL", false, true, "2026-02-15T10:00:00+00:00"},
  };
  EXPECT_EQ(transcribe::glossary(entries), (std::vector<std::string>{"Murmurly", "PostgreSQL", "Kubernetes"}));
  EXPECT_TRUE(transcribe::glossary({}).empty());
}

}  // namespace
}  // namespace murmurly
