// Subtitles and JSON written from a transcript: the formats' own details
// (numbering, the two kinds of timestamps, the header, escaping), and how cues
// are cut (42 characters a line, two lines, seven seconds, between words at
// the words' times), against cases worked out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engines/timed_recognition.h"
#include "transcripts/transcript.h"

namespace murmurly::transcripts {
namespace {

// A segment whose words follow one another, each `word_ms` long, from `start_ms`.
TimedSegment segment_of(const std::vector<std::string>& words, std::int64_t start_ms, std::int64_t word_ms) {
  // Each word starts where the one before it ends. "Hello" and "world." from 1000 at 750 ms each
  // span 1000 to 1750 and 1750 to 2500, so the segment ends at 2500. Without words it would end
  // where it starts.
  TimedSegment segment;
  segment.start_ms = start_ms;
  std::int64_t at = start_ms;
  for (const auto& word : words) {
    segment.text += (segment.text.empty() ? "" : " ") + word;
    segment.words.push_back({word, at, at + word_ms});
    at += word_ms;
  }
  segment.end_ms = at;
  return segment;
}

// "word01", "word02", ...: six characters each, so six fill a line (41).
std::vector<std::string> numbered_words(int first, int last) {
  // Both ends are included. Six words and five spaces make 6 * 6 + 5 = 41 characters, and a
  // seventh would need 48. The padding keeps the width the same up to 99.
  std::vector<std::string> words;
  for (int i = first; i <= last; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "word%02d", i);
    words.emplace_back(word);
  }
  return words;
}

// Uses the same single spaces as segment_of, so the results can be compared with a segment's text
// or a line of a cue.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(SubtitleCues, AreCutAtLinesLengthAndWordTimes) {
  struct Case {
    const char* what;
    std::vector<TimedSegment> segments;
    std::vector<Cue> expected;
  };
  // Eight characters more than a line holds, so it is cut into 42 and 8.
  const std::string long_word(50, 'x');
  // The limits act separately. The line ending in "foxtrot" has 38 characters, and " golf" would
  // make 43. Of the eighteen words, twelve fill two lines, so the first cue ends at 12 * 300 =
  // 3600. In the count to ten, "eight" would still fit the line at 39 characters, but the cue
  // would then last 8 seconds. The overlapping segment begins at 1000, is held back to 1500, and
  // keeps its end at 2000.
  const Case cases[] = {
      {"a short segment is one cue of one line",
       {segment_of({"Hello", "world."}, 1000, 750)},
       {{1000, 2500, {"Hello world."}}}},
      {"lines are filled up to 42 characters, then a second line",
       {segment_of({"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"}, 0,
                   400)},
       {{0, 4000, {"alpha bravo charlie delta echo foxtrot", "golf hotel india juliet"}}}},
      {"what needs a third line starts a new cue at its first word's time",
       {segment_of(numbered_words(1, 18), 0, 300)},
       {{0, 3600, {joined(numbered_words(1, 6)), joined(numbered_words(7, 12))}},
        {3600, 5400, {joined(numbered_words(13, 18))}}}},
      {"no cue lasts longer than 7 seconds",
       {segment_of({"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"}, 0, 1000)},
       {{0, 7000, {"one two three four five six seven"}}, {7000, 10000, {"eight nine ten"}}}},
      {"a word held longer than 7 seconds is cut off at 7",
       {segment_of({"ooh"}, 500, 9000)},
       {{500, 7500, {"ooh"}}}},
      {"a cue never spans two segments",
       {segment_of({"First."}, 0, 500), segment_of({"Second."}, 600, 500)},
       {{0, 500, {"First."}}, {600, 1100, {"Second."}}}},
      {"a segment without word times has its words spread by length",
       {TimedSegment{2000, 4000, "ab abcdef", {}}},
       {{2000, 4000, {"ab abcdef"}}}},
      {"a word longer than a line is cut into line-long parts",
       {segment_of({long_word}, 0, 5000)},
       {{0, 5000, {std::string(42, 'x'), std::string(8, 'x')}}}},
      {"a cue does not begin before the one before it ends",
       {segment_of({"early"}, 0, 1500), segment_of({"overlap"}, 1000, 1000)},
       {{0, 1500, {"early"}}, {1500, 2000, {"overlap"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cues = subtitle_cues(c.segments);
    // This has to stop the test on a mismatch, because the loop indexes both lists by the same
    // number.
    ASSERT_EQ(cues.size(), c.expected.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_EQ(cues[i].start_ms, c.expected[i].start_ms) << "cue " << i;
      EXPECT_EQ(cues[i].end_ms, c.expected[i].end_ms) << "cue " << i;
      EXPECT_EQ(cues[i].lines, c.expected[i].lines) << "cue " << i;
    }
  }
}

TEST(SubtitleCues, KeepEveryWordInOrder) {
  // Whatever the cutting, the cues read back as the segments' text.
  const std::vector<TimedSegment> segments = {segment_of(numbered_words(1, 40), 0, 450),
                                              segment_of(numbered_words(41, 45), 30'000, 2000)};
  // The two segments meet different limits. At 450 ms a word, twelve words fill two lines after
  // 5.4 seconds; at 2000 ms a word, a fourth word would bring the cue to 8 seconds.
  std::string read_back;
  for (const auto& cue : subtitle_cues(segments)) {
    EXPECT_LE(cue.lines.size(), kLinesPerCue);
    EXPECT_LE(cue.end_ms - cue.start_ms, kLongestCueMs);
    for (const auto& line : cue.lines) {
      // size() counts bytes, which equals characters here because the words are plain ASCII.
      EXPECT_LE(line.size(), kLineCharacters);
      read_back += (read_back.empty() ? "" : " ") + line;
    }
  }
  // Joining the lines with spaces restores the text only because no word here is longer than a
  // line, so none is split.
  EXPECT_EQ(read_back, joined(numbered_words(1, 45)));
}

TEST(SubtitleFiles, FollowEachFormatToTheCharacter) {
  // The second start is 1 h, 2 min, 3 s and 4 ms: 3,600,000 + 120,000 + 3,000 + 4.
  const std::vector<Cue> cues = {{1000, 2500, {"Hello world."}},
                                 {3'723'004, 3'725'000, {"An hour <later> & more,", "on two lines."}}};
  // SRT numbers its cues from 1 and leaves the special characters alone, while VTT below has no
  // numbers and escapes them. In both, a blank line follows each cue, the last one included.
  EXPECT_EQ(srt_text(cues),
            "1\n00:00:01,000 --> 00:00:02,500\nHello world.\n\n"
            "2\n01:02:03,004 --> 01:02:05,000\nAn hour <later> & more,\non two lines.\n\n");
  EXPECT_EQ(vtt_text(cues),
            "WEBVTT\n\n"
            "00:00:01.000 --> 00:00:02.500\nHello world.\n\n"
            "01:02:03.004 --> 01:02:05.000\nAn hour &lt;later&gt; &amp; more,\non two lines.\n\n");
  // With no cues, SRT is an empty text, but VTT still needs its header.
  EXPECT_EQ(srt_text({}), "");
  EXPECT_EQ(vtt_text({}), "WEBVTT\n\n");
}

TEST(SubtitleFiles, TimestampsCarryHoursMinutesSecondsAndMilliseconds) {
  // The values sit on either side of a carry into minutes, and reach hours of two digits. A
  // negative time is written as zero.
  const struct {
    std::int64_t ms;
    const char* srt;
    const char* vtt;
  } cases[] = {
      {0, "00:00:00,000", "00:00:00.000"},
      {59'999, "00:00:59,999", "00:00:59.999"},
      {60'000, "00:01:00,000", "00:01:00.000"},
      {36'000'000 + 5, "10:00:00,005", "10:00:00.005"},
      {-20, "00:00:00,000", "00:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp(c.ms, ','), c.srt);
    EXPECT_EQ(timestamp(c.ms, '.'), c.vtt);
  }
}

TEST(TranscriptJson, CarriesSegmentsInMillisecondsTheTextTheModelAndTheLanguage) {
  Transcript transcript;
  transcript.text = "Hello world. Again.";
  transcript.model = "ggml-tiny.en";
  transcript.language = "en";
  transcript.segments = {segment_of({"Hello", "world."}, 1000, 750), segment_of({"Again."}, 61'000, 500)};
  // The output is parsed before it is compared, so spacing and the order of keys do not matter.
  const auto json = nlohmann::json::parse(render(transcript, Format::json));
  EXPECT_EQ(json["text"], "Hello world. Again.");
  EXPECT_EQ(json["model"], "ggml-tiny.en");
  EXPECT_EQ(json["language"], "en");
  ASSERT_EQ(json["segments"].size(), 2u);
  // Whole objects are compared, so a further key in a segment, such as its words, would fail the
  // test.
  EXPECT_EQ(json["segments"][0], nlohmann::json({{"start", 1000}, {"end", 2500}, {"text", "Hello world."}}));
  EXPECT_EQ(json["segments"][1], nlohmann::json({{"start", 61000}, {"end", 61500}, {"text", "Again."}}));

  // A language that is not set reads back as null. The plain text format is the transcript's text
  // and a newline, with no use of the segments.
  transcript.language.reset();
  EXPECT_TRUE(nlohmann::json::parse(render(transcript, Format::json))["language"].is_null());
  EXPECT_EQ(render(transcript, Format::txt), "Hello world. Again.\n");
}

TEST(TimedWords, ComeFromTokensThatBeginWithASpace) {
  // Tokens without a leading space continue the current word, so "lo" joins " Hel" and the full
  // stop joins " world". A word runs from its first token's start to its last one's end, here 350
  // to 650 for "world.". The last two tokens each hold one byte of the same two-byte UTF-8
  // character, which is whole only once they are joined.
  const std::vector<engine_local::TimedToken> tokens = {
      {" Hel", 100, 200}, {"lo", 200, 300}, {" world", 350, 600}, {".", 600, 650}, {" caf\xc3", 700, 800},
      {"\xa9", 800, 900}};
  const std::vector<TimedWord> expected = {{"Hello", 100, 300}, {"world.", 350, 650}, {"caf\xc3\xa9", 700, 900}};
  EXPECT_EQ(engine_local::words_of(tokens), expected);
}

TEST(RewrittenSegments, KeepTheTimesOfKeptWordsAndGiveNewOnesTheTimesOfThoseReplaced) {
  // At 500 ms each, "gpt" spans 1000 to 1500 and "four" 1500 to 2000. "GPT-4" takes the place of
  // both, so it gets 1000 to 2000, and "daily." keeps its own times.
  const TimedSegment heard = segment_of({"I", "use", "gpt", "four", "daily."}, 0, 500);
  const TimedSegment rewritten = rewritten_segment(heard, "I use GPT-4 daily.");
  EXPECT_EQ(rewritten.text, "I use GPT-4 daily.");
  const std::vector<TimedWord> expected = {
      {"I", 0, 500}, {"use", 500, 1000}, {"GPT-4", 1000, 2000}, {"daily.", 2000, 2500}};
  EXPECT_EQ(rewritten.words, expected);
  // Changing the words leaves the segment's own limits as they were.
  EXPECT_EQ(rewritten.start_ms, 0);
  EXPECT_EQ(rewritten.end_ms, 2500);
}

}  // namespace
}  // namespace murmurly::transcripts
