/*
 * Turns a transcript into the text of a file in one of four forms. For subtitles, render passes
 * the segments to subtitle_cues, which gives each word a time, packs the words into cues and hands
 * those to the SRT or WebVTT writer. Lengths are measured in code points while cuts are made at
 * byte offsets, so the helpers convert between the two. rewritten_segment is a separate entry: it
 * aligns a segment's words with changed text and returns a segment that can take the same path. No
 * function keeps state between calls.
 */
#include "transcripts/transcript.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"

namespace murmurly::transcripts {

namespace {

// Characters as a reader counts them: code points.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // U8_NEXT moves i forward by at least one byte even on malformed input, so the loop ends and a
  // bad sequence counts as a character.
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    ++count;
  }
  return count;
}

// The byte offset after `count` characters.
std::size_t offset_after(std::string_view text, std::size_t count) {
  // The offset falls after a whole sequence, so a cut there never splits a character: after one
  // character of "éa" it is 2. A text shorter than count gives its full size.
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  for (std::size_t taken = 0; taken < count && i < length; ++taken) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
  }
  return static_cast<std::size_t>(i);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  const auto length = static_cast<std::int32_t>(text.size());
  // A start of -1 means no word is open; otherwise it is the byte where the current word began.
  std::int32_t start = -1;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    // Malformed bytes give a negative c and are kept as part of a word, not treated as a gap.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      words.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.emplace_back(text.substr(static_cast<std::size_t>(start)));
  return words;
}

// `words` spread over [start, end) in proportion to their lengths.
std::vector<TimedWord> spread(const std::vector<std::string>& words, std::int64_t start, std::int64_t end) {
  std::size_t total = 0;
  // Counting an empty word as one character keeps total above zero whenever there is a word to
  // divide for.
  for (const auto& word : words) total += std::max<std::size_t>(1, characters(word));
  std::vector<TimedWord> out;
  std::size_t before = 0;
  for (const auto& word : words) {
    const std::size_t length = std::max<std::size_t>(1, characters(word));
    // Both ends come from running character counts, so neighbours share a boundary and rounding
    // does not add up. "hi there" over 0 to 700 has 7 characters: "hi" gets 0 to 200, "there" 200
    // to 700.
    const auto at = [&](std::size_t chars) {
      return start + static_cast<std::int64_t>(static_cast<double>(end - start) * static_cast<double>(chars) /
                                               static_cast<double>(total));
    };
    out.push_back({word, at(before), at(before + length)});
    before += length;
  }
  return out;
}

// A word longer than a line is cut into line-long parts, each with its
// share of the word's time.
std::vector<TimedWord> line_sized(const std::vector<TimedWord>& words) {
  std::vector<TimedWord> out;
  for (const auto& word : words) {
    if (characters(word.text) <= kLineCharacters) {
      out.push_back(word);
      continue;
    }
    std::vector<std::string> parts;
    std::string_view rest = word.text;
    while (!rest.empty()) {
      // A 100-character word lasting 0 to 1000 becomes parts of 42, 42 and 16 characters, timed 0
      // to 420, 420 to 840 and 840 to 1000.
      const std::size_t cut = offset_after(rest, kLineCharacters);
      parts.emplace_back(rest.substr(0, cut));
      rest.remove_prefix(cut);
    }
    for (auto& part : spread(parts, word.start_ms, word.end_ms)) out.push_back(std::move(part));
  }
  return out;
}

// Greedy filling of lines of at most kLineCharacters; every word fits a line.
std::vector<std::string> wrapped(const std::vector<TimedWord>& words) {
  std::vector<std::string> lines;
  std::size_t line_length = 0;
  for (const auto& word : words) {
    const std::size_t length = characters(word.text);
    // The extra 1 is the joining space: after 36 characters a word of 5 still fits (36 + 1 + 5 =
    // 42), while one of 6 opens a new line.
    if (!lines.empty() && line_length + 1 + length <= kLineCharacters) {
      lines.back() += ' ';
      lines.back() += word.text;
      line_length += 1 + length;
    } else {
      lines.push_back(word.text);
      line_length = length;
    }
  }
  return lines;
}

// The segment's words, each within the segment and none before the one
// before it; a segment without word times has its text spread over it.
std::vector<TimedWord> timed_words(const TimedSegment& segment) {
  std::vector<TimedWord> words =
      segment.words.empty() ? spread(split_words(segment.text), segment.start_ms, segment.end_ms) : segment.words;
  std::int64_t earliest = segment.start_ms;
  for (auto& word : words) {
    // std::clamp needs its low bound not to exceed its high one; the inner max ensures that even
    // if the segment ends before earliest. In a segment of 1000 to 2000, a first word at 900 to
    // 2500 becomes 1000 to 2000.
    word.start_ms = std::clamp(word.start_ms, earliest, std::max(earliest, segment.end_ms));
    word.end_ms = std::clamp(word.end_ms, word.start_ms, std::max(word.start_ms, segment.end_ms));
    // Only starts are forced into order, so a word may still overlap the next one.
    earliest = word.start_ms;
  }
  return line_sized(words);
}

void add_cue(std::vector<Cue>& cues, const std::vector<TimedWord>& words) {
  if (words.empty()) return;
  Cue cue;
  cue.start_ms = words.front().start_ms;
  // Cues must not overlap, even across segments: after a cue ending at 5000, words from 4800 to
  // 5600 are shown from 5000 to 5600.
  if (!cues.empty()) cue.start_ms = std::max(cue.start_ms, cues.back().end_ms);
  // The upper bound also shortens a cue made of one very long word, which subtitle_cues cannot
  // split by time.
  cue.end_ms = std::clamp(words.back().end_ms, cue.start_ms, cue.start_ms + kLongestCueMs);
  cue.lines = wrapped(words);
  cues.push_back(std::move(cue));
}

std::string cue_text_for_vtt(const std::string& line) {
  std::string out;
  // Each source character is replaced once, so the ampersand of an inserted entity is not escaped
  // again.
  for (char c : line) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Json json_of(const Transcript& transcript) {
  // The engine, the duration and the word times are left out; segment times are written in
  // milliseconds.
  Json out = Json::object();
  out["text"] = transcript.text;
  out["model"] = transcript.model;
  out["language"] = to_json(transcript.language);
  Json segments = Json::array();
  for (const auto& segment : transcript.segments) {
    Json item = Json::object();
    item["start"] = segment.start_ms;
    item["end"] = segment.end_ms;
    item["text"] = segment.text;
    segments.push_back(std::move(item));
  }
  out["segments"] = std::move(segments);
  return out;
}

}  // namespace

std::optional<Format> format_named(std::string_view name) {
  // The match is exact and case-sensitive, so "SRT" gives no format.
  if (name == "txt") return Format::txt;
  if (name == "srt") return Format::srt;
  if (name == "vtt") return Format::vtt;
  if (name == "json") return Format::json;
  return std::nullopt;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::txt: return "txt";
    case Format::srt: return "srt";
    case Format::vtt: return "vtt";
    case Format::json: return "json";
  }
  return "txt";
}

bool needs_timings(Format format) { return format == Format::srt || format == Format::vtt; }

std::vector<Cue> subtitle_cues(const std::vector<TimedSegment>& segments) {
  std::vector<Cue> cues;
  for (const auto& segment : segments) {
    std::vector<TimedWord> cue;
    for (const auto& word : timed_words(segment)) {
      // The word is tried on a copy, so that the cue without it is still at hand if the limits are
      // passed.
      std::vector<TimedWord> grown = cue;
      grown.push_back(word);
      const bool too_long = grown.back().end_ms - grown.front().start_ms > kLongestCueMs;
      // A first word is taken whatever its duration. After that, a cue starting at 0 accepts a
      // word ending at 7000 but not one ending at 7001.
      if (!cue.empty() && (wrapped(grown).size() > kLinesPerCue || too_long)) {
        add_cue(cues, cue);
        cue = {word};
      } else {
        cue = std::move(grown);
      }
    }
    // Flushing here keeps the next segment out of this cue; a segment without words adds nothing.
    add_cue(cues, cue);
  }
  return cues;
}

std::string timestamp(std::int64_t ms, char before_milliseconds) {
  // Negative times become zero. Hours are not wrapped: 3723045 gives 01:02:03 and 045, and 100
  // hours takes three digits.
  ms = std::max<std::int64_t>(0, ms);
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                     before_milliseconds, ms % 1000);
}

std::string srt_text(const std::vector<Cue>& cues) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // SRT numbers its cues from 1, and the blank line after the text ends each cue.
    out += fmt::format("{}\n{} --> {}\n", i + 1, timestamp(cues[i].start_ms, ','), timestamp(cues[i].end_ms, ','));
    for (const auto& line : cues[i].lines) out += line + "\n";
    out += "\n";
  }
  return out;
}

std::string vtt_text(const std::vector<Cue>& cues) {
  std::string out = "WEBVTT\n\n";
  for (const auto& cue : cues) {
    out += fmt::format("{} --> {}\n", timestamp(cue.start_ms, '.'), timestamp(cue.end_ms, '.'));
    for (const auto& line : cue.lines) out += cue_text_for_vtt(line) + "\n";
    out += "\n";
  }
  return out;
}

std::string render(const Transcript& transcript, Format format) {
  switch (format) {
    case Format::txt: return transcript.text + "\n";
    case Format::srt: return srt_text(subtitle_cues(transcript.segments));
    case Format::vtt: return vtt_text(subtitle_cues(transcript.segments));
    case Format::json: return json::dump(json_of(transcript)) + "\n";
  }
  return {};
}

TimedSegment rewritten_segment(const TimedSegment& segment, std::string_view rewritten) {
  TimedSegment out{segment.start_ms, segment.end_ms, std::string(rewritten), {}};
  const std::vector<std::string> words = split_words(rewritten);
  out.text.clear();
  for (const auto& word : words) out.text += (out.text.empty() ? "" : " ") + word;
  // With no heard times to carry over, words stays empty and timed_words later spreads the new
  // text over the segment.
  if (segment.words.empty()) return out;
  const auto& heard = segment.words;
  const std::size_t n = heard.size(), m = words.size();
  // Beyond this the alignment would cost more than it is worth: the words
  // are spread over the segment instead.
  if (n * m > 250'000) return out;

  // The longest common subsequence of heard and written words: those are
  // the words the dictionary left as they were.
  std::vector<std::vector<std::uint16_t>> common(n + 1, std::vector<std::uint16_t>(m + 1, 0));
  // Filling from the end makes common[i][j] the best match count for the words from i and j
  // onwards; the zero last row and column are the base. The size limit above keeps the shorter
  // list at 500 words or fewer, well within 16 bits.
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      common[i][j] = heard[i].text == words[j] ? static_cast<std::uint16_t>(common[i + 1][j + 1] + 1)
                                               : std::max(common[i + 1][j], common[i][j + 1]);
  // Walks both lists; each run of written words between two kept ones takes
  // the time of the heard words between them.
  std::size_t i = 0, j = 0, run_i = 0, run_j = 0;
  std::int64_t previous_end = segment.start_ms;
  auto close_run = [&](std::int64_t next_start) {
    // Heard words that were dropped with nothing written in their place leave no entry.
    if (run_j == j) return;
    const std::vector<std::string> run(words.begin() + static_cast<long>(run_j), words.begin() + static_cast<long>(j));
    // Inserted words that replace nothing get the gap between the kept neighbours. Otherwise they
    // share the replaced span: "big world" written for a word heard at 100 to 400 gives "big" 100
    // to 212 and "world" 212 to 400.
    const std::int64_t start = run_i < i ? heard[run_i].start_ms : previous_end;
    const std::int64_t end = run_i < i ? heard[i - 1].end_ms : std::max(start, next_start);
    for (auto& word : spread(run, start, end)) out.words.push_back(std::move(word));
  };
  while (i < n && j < m) {
    if (heard[i].text == words[j] && common[i][j] == common[i + 1][j + 1] + 1) {
      // The run must be closed before previous_end moves, since an insertion starts at the end of
      // the kept word before it.
      close_run(heard[i].start_ms);
      out.words.push_back(heard[i]);
      previous_end = heard[i].end_ms;
      run_i = ++i;
      run_j = ++j;
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  // Whatever remains in either list after the walk forms the last run, bounded by the segment's
  // end.
  i = n;
  j = m;
  close_run(segment.end_ms);
  return out;
}

}  // namespace murmurly::transcripts
