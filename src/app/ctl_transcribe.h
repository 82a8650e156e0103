#pragma once
// murmurly-ctl transcribe: audio and video files to text, subtitles or JSON,
// with the configured engine, model and dictionary, on a core of its own (it
// works with or without the desktop application).
//
//   murmurly-ctl transcribe [options] FILE...     (- reads standard input)
//
// Only the result goes to standard output (or to the files --output names);
// progress and failures go to standard error. Exit 0 when every file
// worked, 1 when any failed (the others are still done), 2 for a usage
// error, 130 when interrupted (the file being transcribed gets no output).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "transcripts/transcript.h"

namespace murmurly {

inline constexpr const char* kTranscribeUsage =
    "usage: murmurly-ctl transcribe [options] FILE...   (- for standard input)\n"
    "  --engine local|cloud   the engine for this run (default: the configured one)\n"
    "  --model NAME           the local engine's model for this run\n"
    "  --language CODE        the language spoken (default: as configured; auto detects it)\n"
    "  --format txt|srt|vtt|json\n"
    "                         what is written (default: txt)\n"
    "  --output FILE|DIR      where it is written (default: standard output); into a folder,\n"
    "                         one file per input named after it: talk.m4a -> talk.m4a.srt\n"
    "  --force                overwrite files that exist\n"
    "  --no-dictionary        leave the text as recognised\n";

inline constexpr const char* kStandardInputName = "standard input";

struct TranscribeOptions {
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::string> language;
  transcripts::Format format = transcripts::Format::txt;
  std::optional<std::filesystem::path> output;
  bool force = false;
  bool dictionary = true;
  std::vector<std::string> inputs;  // "-" is standard input
};

// The options after "transcribe", or the usage error's text.
Result<TranscribeOptions> parse_transcribe_options(std::span<const std::string> args);

// Where each input's result goes, in order; none for standard output.
// Fails (a usage error) for --output naming a file with several inputs.
Result<std::vector<std::optional<std::filesystem::path>>> output_targets(const TranscribeOptions& options);

// The whole of `murmurly-ctl transcribe ...`; the exit code.
int transcribe_main(int argc, char** argv);

}  // namespace murmurly
