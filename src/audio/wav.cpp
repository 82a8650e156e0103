/*
 * Builds the whole file in one byte vector, header first and then the samples as 16-bit integers.
 * The length is checked before anything is written, because both 32-bit size fields stand ahead of
 * the data they describe. LittleEndianWriter only appends, so the order of its calls is the layout
 * of the file.
 */
#include "audio/wav.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "audio/resample.h"

namespace murmurly::audio {

namespace {

constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;
// 16000 samples of 2 bytes each: 32000 bytes per second.
constexpr std::uint32_t kByteRate = kEngineSampleRate * kBlockAlign;
// Everything of the header after the RIFF size field.
constexpr std::uint32_t kRiffOverhead = kWavHeaderSize - 8;

// Splits values by shifting, so the byte order doesn't depend on the host. It borrows the vector,
// which must outlive it.
class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void tag(std::string_view four) { out_.insert(out_.end(), four.begin(), four.end()); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  // Low half first: 0x12345678 is stored as 78 56 34 12.
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

std::int16_t to_pcm16(float x) {
  // Tested first because clamp lets NaN through and converting NaN to an integer is undefined.
  if (std::isnan(x)) return 0;
  // In single precision, as the recording is; the cast truncates toward zero.
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

}  // namespace

Result<std::vector<std::uint8_t>> samples_to_wav_bytes(std::span<const float> samples) {
  // Leaves room for the 36 header bytes that the RIFF size also counts, so the sum written there
  // cannot wrap.
  constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - kRiffOverhead;
  const std::uint64_t data_bytes = std::uint64_t{samples.size()} * kBlockAlign;
  if (data_bytes > kMaxDataBytes)
    return fail(fmt::format("the recording is too long for a WAV file ({} samples)", samples.size()));
  const auto data_size = static_cast<std::uint32_t>(data_bytes);

  std::vector<std::uint8_t> bytes;
  bytes.reserve(kWavHeaderSize + data_size);
  LittleEndianWriter out(bytes);
  out.tag("RIFF");
  out.u32(kRiffOverhead + data_size);
  out.tag("WAVE");
  out.tag("fmt ");
  out.u32(16);  // format chunk size
  out.u16(1);   // PCM
  out.u16(kChannels);
  out.u32(kEngineSampleRate);
  out.u32(kByteRate);
  out.u16(kBlockAlign);
  out.u16(kBitsPerSample);
  out.tag("data");
  out.u32(data_size);
  // The unsigned cast keeps the two's complement bits: -1.0 becomes -32767, stored as 0x8001.
  for (float x : samples) out.u16(static_cast<std::uint16_t>(to_pcm16(x)));
  return bytes;
}

}  // namespace murmurly::audio
