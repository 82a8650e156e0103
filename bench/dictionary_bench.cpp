// One dictation's pass through a large dictionary: 100 rules over a text of
// 10 000 words, a tenth of the rules finding something to replace.
#include <benchmark/benchmark.h>

#include <random>

#include <fmt/format.h>

#include "output/dictionary.h"

namespace murmurly {
namespace {

constexpr int kWords = 10'000;
constexpr int kRules = 100;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {
      "the", "commit", "Kubernetes", "deploy", "and", "function", "return", "value", "École", "naïve",
      "Straße", "pipeline", "merge", "request", "a", "branch", "ΟΔΟΣ", "test", "build", "release"};
  return words;
}

std::string dictated_text() {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> word(0, vocabulary().size() - 1);
  std::string text;
  for (int i = 0; i < kWords; ++i) {
    if (i) text += i % 17 ? " " : ". ";
    text += vocabulary()[word(rng)];
  }
  return text;
}

// Every tenth rule names a word of the text; the others name nothing in it.
std::vector<DictEntry> dictionary_rules(bool case_sensitive) {
  std::vector<DictEntry> rules;
  for (int i = 0; i < kRules; ++i) {
    std::string spoken = i % 10 == 0 ? vocabulary()[static_cast<std::size_t>(i / 10)] : fmt::format("phrase {}", i);
    rules.push_back({.id = "", .spoken = spoken, .replacement = fmt::format("Rule{}", i),
                     .case_sensitive = case_sensitive, .enabled = true, .updated_at = ""});
  }
  return rules;
}

// Argument: 1 for case-sensitive rules, 0 for rules that ignore case.
void BM_ApplyDictionary(benchmark::State& state) {
  const std::string text = dictated_text();
  const auto rules = dictionary_rules(state.range(0) != 0);
  for (auto _ : state) {
    auto result = dictionary::apply(text, rules);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApplyDictionary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurly
