#pragma once
// A recording read from an audio or video file (WAV, FLAC, MP3, Ogg/Opus,
// M4A/AAC, WebM, MP4, MKV: whatever FFmpeg reads; the first audio stream),
// as 16 kHz mono samples, block by block. Decoding happens in the media
// module, which is loaded with FFmpeg's libraries the first time a file is
// opened and stays loaded; a program that never opens one never loads them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"

struct MurmurlyMedia;
struct MurmurlyMediaApi;

namespace murmurly::audio {

class MediaFile {
 public:
  // Fails with the reason alone ("the file is empty", "it has no audio",
  // "it is not an audio or video file", the system's text for a missing or
  // unreadable file); callers put the file's name in front.
  static Result<MediaFile> open(const std::filesystem::path& path);
  MediaFile(MediaFile&& other) noexcept;
  MediaFile& operator=(MediaFile&&) = delete;
  MediaFile(const MediaFile&) = delete;
  ~MediaFile();

  // The length the file announces, if any (an estimate for some files).
  std::optional<std::int64_t> announced_ms() const { return announced_ms_; }

  // Appends up to `count` more samples to `out`; the number appended, 0
  // once the audio has ended. Fails for a file that turns out damaged or
  // shorter than it announced.
  Result<std::size_t> read(std::vector<float>& out, std::size_t count);

  // Samples read so far.
  std::uint64_t samples_read() const { return read_; }

 private:
  MediaFile(const MurmurlyMediaApi* api, MurmurlyMedia* media);

  const MurmurlyMediaApi* api_;
  MurmurlyMedia* media_;
  std::optional<std::int64_t> announced_ms_;
  std::uint64_t read_ = 0;
};

// Whether this process has loaded the media module (and FFmpeg) yet.
bool media_module_loaded();

}  // namespace murmurly::audio
