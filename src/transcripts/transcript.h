#pragma once
// A recording's transcript and the forms it is written in: plain text, SRT
// and WebVTT subtitles, and JSON.
//
// Subtitles are cut into cues a viewer can read: at most two lines of at
// most 42 characters, on screen for at most 7 seconds, split between words
// at the words' own times. A cue never spans two of the recogniser's
// segments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/timed_recognition.h"

namespace murmurly::transcripts {

using engine_local::TimedSegment;
using engine_local::TimedWord;

struct Transcript {
  std::string text;  // the whole text, after the dictionary
  std::string engine;
  std::string model;
  std::optional<std::string> language;
  std::int64_t duration_ms = 0;  // the recording's length
  std::vector<TimedSegment> segments;  // times from the start of the recording
};

enum class Format { txt, srt, vtt, json };

// "txt", "srt", "vtt" or "json"; none for anything else.
std::optional<Format> format_named(std::string_view name);
std::string_view format_name(Format format);
// Whether the format needs the times of what was said.
bool needs_timings(Format format);

// The whole file in that format.
std::string render(const Transcript& transcript, Format format);

inline constexpr std::size_t kLineCharacters = 42;
inline constexpr std::size_t kLinesPerCue = 2;
inline constexpr std::int64_t kLongestCueMs = 7000;

struct Cue {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> lines;
  bool operator==(const Cue&) const = default;
};

std::vector<Cue> subtitle_cues(const std::vector<TimedSegment>& segments);
std::string srt_text(const std::vector<Cue>& cues);
std::string vtt_text(const std::vector<Cue>& cues);

// "00:01:02,345" (SRT) or "00:01:02.345" (WebVTT).
std::string timestamp(std::int64_t ms, char before_milliseconds);

// The segment with its text replaced by `rewritten` (the dictionary's
// rewriting of it): words it kept keep their times, and words it put in
// take the times of the words they replaced.
TimedSegment rewritten_segment(const TimedSegment& segment, std::string_view rewritten);

}  // namespace murmurly::transcripts
