// The speech detector: the converted weights give, in whisper.cpp, the
// probabilities a numpy computation of the same network gives (the proof
// that the conversion put every weight where whisper.cpp reads it), and the
// detector's file is found where the programs look for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engines/speech_detector.h"
#include "fixtures/spoken_audio.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"

namespace murmurly {
namespace {

// Writes the samples as raw 32-bit floats to a temporary file, passes that file and the detector's
// to the Python script, and reads one number after another from its output. Reading stops at the
// first token that is not a number, so an unexpected message in the output shortens the result,
// which the caller's size check reports.
std::vector<float> reference_probabilities(const std::filesystem::path& detector, const std::vector<float>& samples) {
  testing::TempDir dir;
  const auto raw = dir / "samples.f32";
  // The stream is an unnamed temporary, so it is flushed and closed at the end of this statement.
  // A named stream would still be open, possibly with samples in its buffer, when the script reads
  // the file.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  auto run = testing::run_process({MURMURLY_PYTHON, MURMURLY_REFERENCE_SCRIPT, detector.string(), raw.string()}, {});
  // A fatal ASSERT needs a function returning void; here the failure is recorded and the caller
  // stops at the size check.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<float> out;
  std::istringstream lines(run.out);
  for (float p; lines >> p;) out.push_back(p);
  return out;
}

// Fed in uneven blocks, as a capture delivers them: the network's memory and
// the samples left over carry from block to block.
std::vector<float> streamed(speech::SpeechDetector& detector, const std::vector<float>& samples) {
  constexpr std::size_t kBlocks[] = {700, 1500, 333, 4096, 512, 2048};
  std::vector<float> out;
  for (std::size_t at = 0, turn = 0; at < samples.size(); ++turn) {
    // The block sizes repeat in turn and the last block is clipped to what remains. With windows
    // of 512 samples, the first 700 complete one window and leave 188; the next 1500 make 1688,
    // three windows with 152 left.
    const std::size_t block = std::min(kBlocks[turn % std::size(kBlocks)], samples.size() - at);
    auto probabilities = detector.feed(std::span(samples).subspan(at, block));
    EXPECT_TRUE(probabilities) << probabilities.error();
    // A block may complete several windows or none, so the results are appended rather than
    // counted per block.
    if (probabilities) out.insert(out.end(), probabilities->begin(), probabilities->end());
    at += block;
  }
  return out;
}

// The audio is held as a function, so it is made when its test runs and not while the suite is
// being registered.
struct AudioCase {
  const char* name;
  std::vector<float> (*make)();
  bool speech;
};

std::vector<float> some_speech() {
  auto dictation = testing::sentences_with_pauses(
      {"The detector hears a voice, not loudness.", "It keeps listening through the pause."}, {0.7});
  return dictation.samples;
}

std::vector<float> some_noise() {
  auto noise = testing::pink_noise(3.0);
  // Lowers the noise by about 10.5 dB.
  for (auto& x : noise) x *= 0.3f;
  return noise;
}

class DetectorConversion : public ::testing::TestWithParam<AudioCase> {};

TEST_P(DetectorConversion, WhisperAgreesWithTheReferenceComputation) {
  auto file = speech::detector_file();
  ASSERT_TRUE(file) << "the build makes the detector's file";
  auto detector = speech::SpeechDetector::open(*file);
  ASSERT_TRUE(detector) << detector.error();
  const auto samples = GetParam().make();

  const auto whisper = streamed(*detector, samples);
  const auto reference = reference_probabilities(*file, samples);
  // Only whole windows give a probability: 48000 samples hold 93 windows of 512, and the 384 left
  // over give none. Both sizes are asserted before the loop, which indexes the two vectors
  // together.
  ASSERT_EQ(whisper.size(), samples.size() / speech::kWindowSamples);
  ASSERT_EQ(reference.size(), whisper.size());
  float largest = 0, differs_most = 0;
  for (std::size_t i = 0; i < whisper.size(); ++i) {
    differs_most = std::max(differs_most, std::fabs(whisper[i] - reference[i]));
    largest = std::max(largest, whisper[i]);
  }
  // The bound is on the worst single window, not an average, so one window that disagrees cannot
  // hide among many that match. Exact equality is not asked for, as the two programs may round
  // differently.
  EXPECT_LT(differs_most, 1e-3f);
  // And the network is the one that hears speech: sure of it in speech, not in noise.
  if (GetParam().speech) {
    EXPECT_GT(largest, 0.9f);
  } else {
    EXPECT_LT(largest, 0.5f);
  }
}

INSTANTIATE_TEST_SUITE_P(Audio, DetectorConversion,
                         ::testing::Values(AudioCase{"speech", some_speech, true},
                                           AudioCase{"pink_noise", some_noise, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(SpeechDetector, AFreshRecordingStartsFromAFreshMemory) {
  auto detector = speech::SpeechDetector::open(*speech::detector_file());
  ASSERT_TRUE(detector);
  const auto samples = some_speech();
  // The baseline. The broken-off feed after it completes one window of 512 and leaves 488 samples
  // waiting, so both kinds of carried state are present when the second full run begins.
  auto first = speech::speech_probabilities(*detector, samples);
  (void)detector->feed(std::span(samples).subspan(0, 1000));  // a recording broken off, with samples left over
  auto again = speech::speech_probabilities(*detector, samples);
  ASSERT_TRUE(first && again);
  // Exact equality is intended: the same samples from the same starting state repeat the same
  // arithmetic, and a tolerance could hide a little leftover memory.
  EXPECT_EQ(*first, *again);
}

TEST(SpeechDetector, AFileThatIsNotADetectorIsRefusedWithItsName) {
  testing::TempDir dir;
  std::ofstream(dir / "not-a-detector.bin") << "definitely not ggml";
  auto detector = speech::SpeechDetector::open(dir / "not-a-detector.bin");
  ASSERT_FALSE(detector);
  // The message has to name the file, so that whoever set the path can tell which one was refused.
  EXPECT_NE(detector.error().find("not-a-detector.bin"), std::string::npos) << detector.error();
}

struct Lookup {
  const char* name;
  const char* variable;  // nullptr: unset
  bool found;
};

class DetectorFile : public ::testing::TestWithParam<Lookup> {
 protected:
  // Runs after a failed assertion too. Without it the variable would stay set for later tests in
  // this process, which expect to find the built detector.
  void TearDown() override { unsetenv("MURMURLY_SPEECH_DETECTOR"); }
};

TEST_P(DetectorFile, IsFoundWhereTheVariableOrTheBuildPutsIt) {
  testing::TempDir dir;
  std::ofstream(dir / "detector.bin") << "x";
  std::string variable = GetParam().variable ? GetParam().variable : "";
  // The temporary directory's path is not known when the cases are listed, so a marker stands in
  // the table and is replaced here.
  if (variable == "<file>") variable = (dir / "detector.bin").string();
  // The parameter is tested, not the string: unset and empty both give an empty string above, but
  // they are different cases.
  if (GetParam().variable) setenv("MURMURLY_SPEECH_DETECTOR", variable.c_str(), 1);
  auto file = speech::detector_file();
  EXPECT_EQ(file.has_value(), GetParam().found);
  if (file && GetParam().variable) {
    EXPECT_EQ(file->string(), variable);
  }
}

// A variable that is set decides alone: empty or naming a missing file, it gives no detector, with
// no falling back to the built one.
INSTANTIATE_TEST_SUITE_P(Places, DetectorFile,
                         ::testing::Values(Lookup{"unset_finds_the_built_one", nullptr, true},
                                           Lookup{"named_file", "<file>", true},
                                           Lookup{"empty_turns_it_off", "", false},
                                           Lookup{"missing_file", "/nonexistent/detector.bin", false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace murmurly
