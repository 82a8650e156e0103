#include "test_model/test_model.h"

#include <ggml.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace murmurly::tools {

namespace {

// whisper.cpp derives its special tokens from the vocabulary size: the
// English-only vocabulary has 51864 entries, the first multilingual one 51865.
constexpr std::int32_t kEnglishVocab = 51864;
constexpr std::int32_t kMultilingualVocab = 51865;
constexpr std::int32_t kTimestampTokens = 1501;  // 0.00 s to 30.00 s in steps of 20 ms
constexpr std::int32_t kMelFftBins = 201;
constexpr std::int32_t kSpaceToken = 220;   // whisper.cpp looks " " up when it suppresses blanks
constexpr std::int32_t kPhraseToken = 1000;  // any ordinary text token

// The "speech" of the model lives in the first five coordinates of the text
// state; random weights elsewhere are kept small enough never to outvote them.
//   final layer norm: weight (+1, -1, +1, -1, 0, 0), bias kBaseline on axis 4
//   phrase  = K(e0 + e1) + P e4   chosen first: only it scores on the bias axis
//   last ts = K(e0 - e1 + e2 - e3) after the phrase (the e0/e1 products add up)
//   end     = K(e2 + e3)           after the timestamp (the e2/e3 products add up)
// Every token scores zero against itself, so nothing repeats. whisper.cpp's own
// rules do the rest: no end token first, text between timestamp pairs.
// All other tokens carry a large value on axis 5, which the norm weight
// ignores: the layer norm would otherwise blow their small random embeddings
// (and the noise of the random layers) up to the scale of the speech axes.
constexpr float kSpeechAxis = 5.0f;   // K
constexpr float kPhraseBias = 4.0f;   // P
constexpr float kBaseline = 4.0f;     // bias on axis 4: the phrase starts at logit 16
constexpr float kNeutral = 16.0f;     // axis 5 of every ordinary token
constexpr int kSpeechAxes = 6;
constexpr float kWeightScale = 0.02f;

enum class Type : std::int32_t { f32 = 0, f16 = 1 };

// Deterministic, fast and identical on every platform (unlike the standard
// library's distributions).
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  float next(float scale) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    double unit = static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);  // [0, 1)
    return static_cast<float>((unit * 2.0 - 1.0) * scale);
  }

 private:
  std::uint64_t state_;
};

class ModelWriter {
 public:
  explicit ModelWriter(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  bool ok() const { return static_cast<bool>(out_); }

  void i32(std::int32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
  void u32(std::uint32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
  void bytes(std::string_view data) { out_.write(data.data(), static_cast<std::streamsize>(data.size())); }
  void floats(std::span<const float> values) {
    out_.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size_bytes()));
  }

  // One tensor record: dimensions (ggml order, fastest first), name, data.
  // `value` gives each element by its flat index.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, Type type,
              const std::function<float(std::size_t)>& value) {
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(static_cast<std::int32_t>(type));
    std::size_t count = 1;
    for (auto n : ne) {
      i32(n);
      count *= static_cast<std::size_t>(n);
    }
    bytes(name);
    constexpr std::size_t kBlock = 1 << 16;
    std::vector<float> block;
    std::vector<ggml_fp16_t> halves;
    for (std::size_t start = 0; start < count; start += kBlock) {
      std::size_t n = std::min(kBlock, count - start);
      block.resize(n);
      for (std::size_t i = 0; i < n; ++i) block[i] = value(start + i);
      if (type == Type::f32) {
        floats(block);
      } else {
        halves.resize(n);
        ggml_fp32_to_fp16_row(block.data(), halves.data(), static_cast<std::int64_t>(n));
        out_.write(reinterpret_cast<const char*>(halves.data()),
                   static_cast<std::streamsize>(n * sizeof(ggml_fp16_t)));
      }
    }
  }

  Status finish() {
    out_.flush();
    if (!out_) return fail(fmt::format("failed to write the model file: {}", std::strerror(errno)));
    out_.close();
    return {};
  }

 private:
  std::ofstream out_;
};

struct SpecialTokens {
  std::int32_t end;             // end of text
  std::int32_t last_timestamp;  // 30.00 s
};

SpecialTokens special_tokens(const WhisperShape& shape) {
  bool multilingual = shape.n_vocab >= kMultilingualVocab;
  return {50256 + (multilingual ? 1 : 0), shape.n_vocab - 1};
}

void write_header(ModelWriter& w, const WhisperShape& s) {
  w.u32(GGML_FILE_MAGIC);
  for (std::int32_t v : {s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_head, s.n_audio_layer, s.n_text_ctx,
                         s.n_text_state, s.n_text_head, s.n_text_layer, s.n_mels})
    w.i32(v);
  w.i32(1);  // ftype: matrices in 16-bit floats, as the published models
}

void write_mel_filters(ModelWriter& w, const WhisperShape& s, Noise& noise) {
  w.i32(s.n_mels);
  w.i32(kMelFftBins);
  std::vector<float> filters(static_cast<std::size_t>(s.n_mels) * kMelFftBins);
  for (auto& f : filters) f = 0.01f + noise.next(0.005f);
  w.floats(filters);
}

// Only the tokens up to the phrase are written; whisper.cpp names the rest itself.
void write_vocabulary(ModelWriter& w, const std::string& phrase) {
  w.i32(kPhraseToken + 1);
  for (std::int32_t id = 0; id <= kPhraseToken; ++id) {
    std::string word = id == kSpaceToken ? " " : id == kPhraseToken ? phrase : fmt::format("<{}>", id);
    w.u32(static_cast<std::uint32_t>(word.size()));
    w.bytes(word);
  }
}

struct TensorSet {
  ModelWriter& w;
  Noise& noise;

  void random(const std::string& name, std::vector<std::int32_t> ne, Type type = Type::f32) {
    w.tensor(name, std::move(ne), type, [this](std::size_t) { return noise.next(kWeightScale); });
  }
  void constant(const std::string& name, std::int32_t n, float value) {
    w.tensor(name, {n}, Type::f32, [value](std::size_t) { return value; });
  }
  void layer_norm(const std::string& prefix, std::int32_t n) {
    constant(prefix + ".weight", n, 1.0f);
    constant(prefix + ".bias", n, 0.0f);
  }
  void attention(const std::string& prefix, std::int32_t n) {
    for (const char* part : {"query", "key", "value", "out"}) {
      random(fmt::format("{}.{}.weight", prefix, part), {n, n}, Type::f16);
      if (std::string_view(part) != "key") random(fmt::format("{}.{}.bias", prefix, part), {n});
    }
  }
  void mlp(const std::string& prefix, std::int32_t n) {
    random(prefix + ".0.weight", {n, 4 * n}, Type::f16);
    random(prefix + ".0.bias", {4 * n});
    random(prefix + ".2.weight", {4 * n, n}, Type::f16);
    random(prefix + ".2.bias", {n});
  }
};

void write_encoder(TensorSet& t, const WhisperShape& s) {
  const std::int32_t n = s.n_audio_state;
  t.random("encoder.positional_embedding", {n, s.n_audio_ctx});
  t.random("encoder.conv1.weight", {3, s.n_mels, n}, Type::f16);
  t.random("encoder.conv1.bias", {1, n});
  t.random("encoder.conv2.weight", {3, n, n}, Type::f16);
  t.random("encoder.conv2.bias", {1, n});
  t.layer_norm("encoder.ln_post", n);
  for (std::int32_t i = 0; i < s.n_audio_layer; ++i) {
    std::string block = fmt::format("encoder.blocks.{}", i);
    t.layer_norm(block + ".mlp_ln", n);
    t.mlp(block + ".mlp", n);
    t.layer_norm(block + ".attn_ln", n);
    t.attention(block + ".attn", n);
  }
}

float token_embedding(std::size_t index, std::int32_t n_state, const SpecialTokens& special, Noise& noise) {
  auto token = static_cast<std::int32_t>(index / static_cast<std::size_t>(n_state));
  auto axis = static_cast<int>(index % static_cast<std::size_t>(n_state));
  if (axis >= kSpeechAxes) return noise.next(kWeightScale);
  constexpr float K = kSpeechAxis;
  if (token == kPhraseToken) return std::array<float, kSpeechAxes>{K, K, 0, 0, kPhraseBias, 0}[axis];
  if (token == special.last_timestamp) return std::array<float, kSpeechAxes>{K, -K, K, -K, 0, 0}[axis];
  if (token == special.end) return std::array<float, kSpeechAxes>{0, 0, K, K, 0, 0}[axis];
  return std::array<float, kSpeechAxes>{0, 0, 0, 0, 0, kNeutral}[axis];
}

void write_decoder(TensorSet& t, const WhisperShape& s) {
  const std::int32_t n = s.n_text_state;
  SpecialTokens special = special_tokens(s);
  t.random("decoder.positional_embedding", {n, s.n_text_ctx});
  t.w.tensor("decoder.token_embedding.weight", {n, s.n_vocab}, Type::f16,
             [&](std::size_t i) { return token_embedding(i, n, special, t.noise); });
  constexpr std::array<float, kSpeechAxes> kNormWeight{1, -1, 1, -1, 0, 0};
  t.w.tensor("decoder.ln.weight", {n}, Type::f32, [&](std::size_t i) {
    return i < kNormWeight.size() ? kNormWeight[i] : t.noise.next(kWeightScale);
  });
  t.w.tensor("decoder.ln.bias", {n}, Type::f32, [](std::size_t i) { return i == 4 ? kBaseline : 0.0f; });
  for (std::int32_t i = 0; i < s.n_text_layer; ++i) {
    std::string block = fmt::format("decoder.blocks.{}", i);
    t.layer_norm(block + ".mlp_ln", n);
    t.mlp(block + ".mlp", n);
    t.layer_norm(block + ".attn_ln", n);
    t.attention(block + ".attn", n);
    t.layer_norm(block + ".cross_attn_ln", n);
    t.attention(block + ".cross_attn", n);
  }
}

}  // namespace

WhisperShape small_test_shape(bool multilingual) {
  // The audio context stays at 1500 positions: whisper.cpp slices the audio in
  // 30-second windows of that many encoder frames whatever the model.
  return {multilingual ? kMultilingualVocab : kEnglishVocab, 1500, 32, 2, 1, 64, 32, 2, 1, 80};
}

WhisperShape tiny_en_shape() { return {kEnglishVocab, 1500, 384, 6, 4, 448, 384, 6, 4, 80}; }

Status write_test_model(const std::filesystem::path& path, const TestModelSpec& options) {
  const WhisperShape& s = options.shape;
  if (s.n_audio_state != s.n_text_state || s.n_text_state < 2 * kSpeechAxes)
    return fail("the audio and text states must match and have at least ten dimensions");
  if (s.n_vocab != kEnglishVocab && s.n_vocab != kMultilingualVocab)
    return fail(fmt::format("vocabulary size must be {} or {}", kEnglishVocab, kMultilingualVocab));
  if (s.n_vocab - kTimestampTokens <= kPhraseToken) return fail("vocabulary too small");

  ModelWriter writer(path);
  if (!writer.ok()) return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  Noise noise(options.seed);
  write_header(writer, s);
  write_mel_filters(writer, s, noise);
  write_vocabulary(writer, options.phrase);
  TensorSet tensors{writer, noise};
  write_encoder(tensors, s);
  write_decoder(tensors, s);
  return writer.finish();
}

}  // namespace murmurly::tools
