// Recordings read from audio and video files, each made at test time with
// sox and ffmpeg from one source: a second of tone, a second of silence and
// a second of tone, at 44.1 kHz in stereo. Every container and codec must
// come out as the same three seconds at 16 kHz mono, in order; what is no
// recording fails with a reason a person can act on.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/media_file.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using testing::run_process;

constexpr std::size_t kRate = 16000;

void shell(const std::string& command) {
  const auto result = run_process({"/bin/sh", "-c", command}, {});
  ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.err;
}

double rms(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
  double sum = 0;
  for (std::size_t i = begin; i < end && i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(std::max<std::size_t>(1, end - begin)));
}

Result<std::vector<float>> decode_all(const fs::path& path) {
  auto media = TRY(audio::MediaFile::open(path));
  std::vector<float> samples;
  while (TRY(media.read(samples, 4096)) > 0) {
  }
  return samples;
}

class MediaFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    source = dir->path() / "source.wav";
    shell("sox -q -n -r 44100 -c 2 -b 16 " + source.string() + " synth 1 sine 440 vol 0.5 : synth 1 sine 440 vol 0 : synth 1 sine 660 vol 0.5");
  }
  static void TearDownTestSuite() { delete dir; }

  static fs::path made(const std::string& name, const std::string& options) {
    const fs::path path = dir->path() / name;
    if (!fs::exists(path)) shell("ffmpeg -nostdin -loglevel error -y " + options + " " + path.string());
    return path;
  }
  // A small black picture alongside the source's audio.
  static std::string with_video(const std::string& video_codec) {
    return "-f lavfi -i color=c=black:s=64x48:r=5:d=3 -i " + source.string() + " -map 0:v -map 1:a -c:v " +
           video_codec + " -shortest";
  }

  static testing::TempDir* dir;
  static fs::path source;
};

testing::TempDir* MediaFiles::dir = nullptr;
fs::path MediaFiles::source;

TEST_F(MediaFiles, EveryFormatDecodesToTheSameSixteenKilohertzMonoAudio) {
  const struct {
    const char* name;
    std::string options;
  } cases[] = {
      {"audio.wav", "-i " + source.string()},
      {"audio.flac", "-i " + source.string()},
      {"audio.mp3", "-i " + source.string() + " -c:a libmp3lame"},
      {"audio.ogg", "-i " + source.string() + " -c:a libopus"},
      {"audio.opus", "-i " + source.string() + " -c:a libopus"},
      {"audio.m4a", "-i " + source.string() + " -c:a aac"},
      {"video.webm", with_video("libvpx") + " -c:a libopus"},
      {"video.mp4", with_video("mpeg4") + " -c:a aac"},
      {"video.mkv", with_video("mpeg4") + " -c:a flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = made(c.name, c.options);
    auto media = audio::MediaFile::open(path);
    ASSERT_TRUE(media) << media.error();
    ASSERT_TRUE(media->announced_ms());
    EXPECT_NEAR(double(*media->announced_ms()), 3000.0, 100.0);
    std::vector<float> samples;
    while (true) {
      auto read = media->read(samples, 1000);
      ASSERT_TRUE(read) << read.error();
      if (*read == 0) break;
    }
    // Encoders add a few tens of milliseconds of priming at most.
    EXPECT_NEAR(double(samples.size()), 3.0 * kRate, 0.06 * kRate);
    EXPECT_EQ(media->samples_read(), samples.size());
    // Tone, silence, tone: the middle of each second, clear of the edges.
    // Each channel's tone has an RMS of 0.5 / sqrt(2); the library's downmix
    // adds the two channels at -3 dB each, which makes it 0.5 in mono.
    const double tone = 0.5;
    EXPECT_NEAR(rms(samples, kRate / 4, kRate * 3 / 4), tone, 0.05);
    EXPECT_LT(rms(samples, kRate * 5 / 4, kRate * 7 / 4), 0.01);
    EXPECT_NEAR(rms(samples, kRate * 9 / 4, kRate * 11 / 4), tone, 0.05);
  }
  EXPECT_TRUE(audio::media_module_loaded());
}

TEST_F(MediaFiles, WhatIsNoRecordingFailsWithAReason) {
  const fs::path mp3 = made("whole.mp3", "-i " + source.string() + " -c:a libmp3lame");
  const fs::path truncated = dir->path() / "truncated.mp3";
  fs::copy_file(mp3, truncated, fs::copy_options::overwrite_existing);
  fs::resize_file(truncated, fs::file_size(mp3) / 3);
  {
    std::ofstream(dir->path() / "empty.wav");
    std::ofstream(dir->path() / "notes.txt") << "These are my notes, not a recording.\n";
  }
  const fs::path silent_video = made("silent.mp4", "-f lavfi -i color=c=black:s=64x48:r=5:d=2 -c:v mpeg4");
  fs::create_directories(dir->path() / "folder.wav");

  const struct {
    const char* what;
    fs::path path;
    std::string reason;
  } cases[] = {
      {"an empty file", dir->path() / "empty.wav", "the file is empty"},
      {"a text file", dir->path() / "notes.txt", "it is not an audio or video file"},
      {"an MP3 cut short", truncated, "the file is cut short: its audio ends at 0:00 of 0:03"},
      {"a video without audio", silent_video, "it has no audio"},
      {"a folder", dir->path() / "folder.wav", "it is a folder, not a file"},
      {"a missing file", dir->path() / "missing.wav", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_all(c.path);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.reason);
  }
}

}  // namespace
}  // namespace murmurly
