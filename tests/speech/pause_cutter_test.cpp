// Where a recording is cut into pieces: the rules on patterns of speech and
// pauses (as the detector's probabilities), and on real speech through the
// real detector, clean and with pink noise under it at 10 dB SNR, where every
// cut must fall inside a real pause.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/pause_cutter.h"
#include "engines/speech_detector.h"
#include "fixtures/spoken_audio.h"

namespace murmurly {
namespace {

constexpr double kWindowSeconds = 512.0 / 16000.0;

struct Stretch {
  bool speech;
  double seconds;
};

std::vector<float> probabilities_of(const std::vector<Stretch>& stretches) {
  std::vector<float> out;
  for (const auto& s : stretches)
    out.insert(out.end(), static_cast<std::size_t>(s.seconds / kWindowSeconds + 0.5), s.speech ? 0.95f : 0.05f);
  return out;
}

double seconds(std::size_t sample) { return double(sample) / 16000.0; }

struct PatternCase {
  const char* name;
  std::vector<Stretch> stretches;
  std::vector<double> cuts;  // seconds, within a window
};

class CutRulesOnPatterns : public ::testing::TestWithParam<PatternCase> {};

TEST_P(CutRulesOnPatterns, CutWhereTheRulesSay) {
  const auto cuts = audio::cut_points(probabilities_of(GetParam().stretches));
  ASSERT_EQ(cuts.size(), GetParam().cuts.size());
  for (std::size_t i = 0; i < cuts.size(); ++i) EXPECT_NEAR(seconds(cuts[i]), GetParam().cuts[i], 2 * kWindowSeconds);
}

constexpr bool S = true, P = false;
INSTANTIATE_TEST_SUITE_P(
    Patterns, CutRulesOnPatterns,
    ::testing::Values(
        // 3.2 s of speech, then a pause of 0.7 s: cut once the pause has lasted
        // 0.6 s, in its middle so far.
        PatternCase{"pause_after_enough_speech", {{S, 3.2}, {P, 0.7}, {S, 2.0}}, {3.2 + 0.3}},
        PatternCase{"too_little_speech_before_the_pause", {{S, 2.5}, {P, 1.0}, {S, 2.0}}, {}},
        // Speech before and after a short pause adds up.
        PatternCase{"speech_adds_up_across_short_pauses", {{S, 2.0}, {P, 0.4}, {S, 1.2}, {P, 0.8}, {S, 1.0}},
                    {2.0 + 0.4 + 1.2 + 0.3}},
        PatternCase{"pause_too_short", {{S, 4.0}, {P, 0.5}, {S, 4.0}}, {}},
        PatternCase{"silence_before_speech_does_not_count", {{P, 4.0}, {S, 2.0}, {P, 1.0}}, {}},
        PatternCase{"several_pieces", {{S, 3.5}, {P, 0.8}, {S, 3.5}, {P, 0.8}, {S, 3.5}, {P, 0.8}, {S, 1.0}},
                    {3.8, 3.5 + 0.8 + 3.5 + 0.3, 2 * 4.3 + 3.5 + 0.3}},
        // Past 20 s without a cut: in the middle of the longest pause.
        PatternCase{"longest_piece_cut_at_its_longest_pause",
                    {{S, 6.0}, {P, 0.3}, {S, 5.0}, {P, 0.5}, {S, 5.0}, {P, 0.2}, {S, 6.0}},
                    {6.0 + 0.3 + 5.0 + 0.25}},
        PatternCase{"longest_piece_without_a_pause", {{S, 45.0}}, {20.0, 40.0}},
        // A long silence before too little speech is the longest pause too.
        PatternCase{"little_speech_long_silence", {{S, 2.0}, {P, 20.0}}, {2.0 + 9.0}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(PauseCutter, EverySampleIsInExactlyOnePieceOfAtMostTwentySeconds) {
  // Speech and pauses of every length, seeded: pieces from consecutive cuts
  // tile the recording, none longer than 20 s, none empty.
  std::vector<Stretch> stretches;
  std::uint32_t seed = 7;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int i = 0; i < 200; ++i) stretches.push_back({i % 2 == 0, 0.05 + double(next() % 4000) / 1000.0});
  const auto probabilities = probabilities_of(stretches);
  const auto cuts = audio::cut_points(probabilities);
  ASSERT_FALSE(cuts.empty());
  std::size_t previous = 0;
  for (auto cut : cuts) {
    EXPECT_GT(cut, previous);
    EXPECT_LE(cut - previous, 20u * 16000u);
    EXPECT_EQ(cut % 512, 0u);
    previous = cut;
  }
  EXPECT_LT(previous, probabilities.size() * 512);
}

TEST(PauseCutter, TrimsAPieceToItsSpeechWithMargins) {
  audio::PauseCutter cutter;
  for (float p : probabilities_of({{P, 1.0}, {S, 2.0}, {P, 1.0}, {S, 0.5}, {P, 2.0}})) (void)cutter.push(p);
  const std::size_t margin = 3200;
  auto range = cutter.speech_within(0, cutter.samples_seen());
  EXPECT_NEAR(double(range.begin), 1.0 * 16000 - margin, 512);
  EXPECT_NEAR(double(range.end), 4.5 * 16000 + margin, 512);
  // No speech: an empty piece. Speech up to the last window runs on to the end.
  auto silent = cutter.speech_within(5 * 16000, cutter.samples_seen());
  EXPECT_EQ(silent.begin, silent.end);
  audio::PauseCutter talking;
  for (float p : probabilities_of({{P, 1.0}, {S, 1.0}})) (void)talking.push(p);
  EXPECT_EQ(talking.speech_within(0, talking.samples_seen() + 300).end, talking.samples_seen() + 300);
}

// Real speech through the real detector. Sentences of about 1.5 s and 3.5 s.
const std::string kShort1 = "Please send the report.";
const std::string kShort2 = "Call me back later.";
const std::string kShort3 = "The meeting moved to Friday.";
const std::string kLong1 = "The quarterly numbers look better than we expected in the spring.";
const std::string kLong2 = "We should plan the next release before the holidays begin this year.";
const std::string kLong3 = "Remember to thank everyone who stayed late to finish the migration.";

struct SpeechCase {
  const char* name;
  std::vector<std::string> sentences;
  std::vector<double> pauses;
  bool noisy;
  bool past_longest_piece = false;  // cut by length too, not only at pauses
};

class CutsInRealSpeech : public ::testing::TestWithParam<SpeechCase> {};

// The cuts the rules call for, from where the speech really is (espeak-ng
// adds silences of its own around each sentence): after at least 3 s of
// speech, at every pause of at least 0.6 s.
std::size_t expected_cuts(const testing::SpokenDictation& d) {
  std::size_t cuts = 0;
  double speech = 0;
  const auto pauses = d.pauses();
  for (std::size_t i = 0; i < d.speech.size(); ++i) {
    speech += seconds(d.speech[i].end - d.speech[i].begin);
    const double pause = seconds(pauses[i].end - pauses[i].begin);
    EXPECT_TRUE(std::fabs(pause - 0.6) > 0.12) << "pause " << i << " too near 0.6 s to tell: " << pause;
    if (pause < 0.6) continue;
    EXPECT_TRUE(std::fabs(speech - 3.0) > 0.3) << "sentence " << i << " ends too near 3 s of speech to tell";
    if (speech >= 3.0) {
      ++cuts;
      speech = 0;
    }
  }
  return cuts;
}

TEST_P(CutsInRealSpeech, EveryCutFallsInsideARealPause) {
  auto file = speech::detector_file();
  ASSERT_TRUE(file);
  auto detector = speech::SpeechDetector::open(*file);
  ASSERT_TRUE(detector) << detector.error();
  auto dictation = testing::sentences_with_pauses(GetParam().sentences, GetParam().pauses);
  const std::size_t expected = GetParam().past_longest_piece ? 0 : expected_cuts(dictation);
  if (GetParam().noisy) testing::add_pink_noise(dictation, 10.0);

  auto probabilities = speech::speech_probabilities(*detector, dictation.samples);
  ASSERT_TRUE(probabilities) << probabilities.error();
  const auto cuts = audio::cut_points(*probabilities);
  const auto pauses = dictation.pauses();
  for (auto cut : cuts) {
    const bool in_a_pause =
        std::any_of(pauses.begin(), pauses.end(), [cut](const auto& pause) { return pause.contains(cut); });
    EXPECT_TRUE(in_a_pause) << "cut at " << seconds(cut) << " s falls inside speech";
  }
  if (GetParam().past_longest_piece) {
    ASSERT_FALSE(cuts.empty());
    for (std::size_t i = 0; i < cuts.size(); ++i)
      EXPECT_LE(cuts[i] - (i ? cuts[i - 1] : 0), 20u * 16000u);
  } else {
    EXPECT_EQ(cuts.size(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Speech, CutsInRealSpeech,
    ::testing::Values(
        SpeechCase{"long_sentences", {kLong1, kLong2, kLong3}, {0.8}, false},
        SpeechCase{"long_sentences_in_noise", {kLong1, kLong2, kLong3}, {0.8}, true},
        SpeechCase{"short_sentences_add_up", {kShort1, kShort2, kShort3, kShort1, kShort2}, {0.8}, false},
        SpeechCase{"short_sentences_add_up_in_noise", {kShort1, kShort2, kShort3, kShort1, kShort2}, {0.8}, true},
        SpeechCase{"pauses_too_short", {kLong1, kShort1, kLong2}, {0.0}, false},
        SpeechCase{"pauses_too_short_in_noise", {kLong1, kShort1, kLong2}, {0.0}, true},
        // More than 20 s with short breaths between: the longest piece is cut
        // at its longest pause.
        SpeechCase{"past_twenty_seconds", {kLong1, kLong2, kLong3, kLong1, kLong2, kLong3, kLong1}, {0.0, 0.0, 0.15, 0.0},
                   false, true},
        SpeechCase{"past_twenty_seconds_in_noise", {kLong1, kLong2, kLong3, kLong1, kLong2, kLong3, kLong1},
                   {0.0, 0.0, 0.15, 0.0}, true, true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace murmurly
