#include "models/model_file_check.h"

#include <fcntl.h>
#include <ggml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace murmurly::models {

namespace {

// whisper.cpp numbers its special tokens from fixed offsets and sizes its
// timestamp range from the vocabulary, so only these sizes decode without
// indexing past the logits (English-only, multilingual, large-v3); a larger
// one would also name language tokens it has no language for.
constexpr std::int32_t kMinVocabulary = 51864;
constexpr std::int32_t kMaxVocabulary = 51866;
// Audio is cut into 30-second windows of 3000 mel frames, halved by the
// second convolution: the encoder's positional table must have 1500 rows.
constexpr std::int32_t kAudioContext = 1500;
// The decoder's prompt (start, language, task, previous text) has to fit in
// its context; the published models have 448 positions, and a bound keeps the
// key/value caches (layers x positions x state) at most the large model's.
constexpr std::int32_t kMinTextContext = 32;
constexpr std::int32_t kMaxTextContext = 448;
constexpr std::int32_t kMaxState = 1280;
constexpr std::int32_t kMaxHeads = 20;
constexpr std::int32_t kMaxLayers = 32;
// whisper.cpp's spectrogram is one 400-point FFT: 201 frequency bins.
constexpr std::int32_t kFftBins = 201;
constexpr std::array<std::int32_t, 2> kMelBands = {80, 128};
// Real tokens are a few dozen bytes; this only stops a length field that
// would make the loader allocate gigabytes for one token.
constexpr std::uint32_t kMaxTokenBytes = 1 << 16;

struct HyperParameters {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// A tensor as the loader declares it before reading the file.
struct ExpectedTensor {
  ggml_type type;
  std::array<std::int64_t, 4> ne;
};

using TensorTable = std::map<std::string, ExpectedTensor, std::less<>>;

// Sequential reads over a descriptor, with the file size known up front so
// that no field is ever read past the end. Reads go through a buffer: the
// vocabulary alone is some 50 000 small fields between skipped token texts.
class FileReader {
 public:
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // O_NONBLOCK: a FIFO under the model's name must not hang the check on open.
  Status open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return fail(fmt::format("cannot open the file: {}", std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return fail(fmt::format("cannot read the file: {}", std::strerror(errno)));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    size_ = static_cast<std::uint64_t>(info.st_size);
    return {};
  }

  std::uint64_t remaining() const { return size_ - position_; }

  Status read_bytes(void* out, std::size_t count, const char* what) {
    if (remaining() < count) return fail(fmt::format("the file ends in the {}", what));
    if (!buffered(count)) TRY(fill(std::min<std::uint64_t>(std::max(count, kBufferBytes), remaining()), what));
    std::memcpy(out, buffer_.data() + (position_ - buffer_start_), count);
    position_ += count;
    return {};
  }

  template <class T>
  Result<T> read(const char* what) {
    T value{};
    TRY(read_bytes(&value, sizeof value, what));
    return value;
  }

  Status skip(std::uint64_t count, const char* what) {
    if (remaining() < count) return fail(fmt::format("the file ends in the {}", what));
    position_ += count;
    return {};
  }

 private:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  bool buffered(std::size_t count) const {
    return position_ >= buffer_start_ && position_ - buffer_start_ + count <= buffer_.size();
  }

  // Reads `count` bytes from the current position into the buffer.
  Status fill(std::size_t count, const char* what) {
    buffer_.resize(count);
    buffer_start_ = position_;
    std::size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd_, buffer_.data() + done, count - done, static_cast<off_t>(position_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        buffer_.clear();
        return fail(fmt::format("cannot read the {}", what));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::vector<char> buffer_;
  std::uint64_t buffer_start_ = 0;
};

bool within(std::int32_t value, std::int32_t low, std::int32_t high) { return value >= low && value <= high; }

// The weight types whisper.cpp's own quantizer writes, plus full precision.
// Any other value makes the loader abort the process.
Result<ggml_type> weight_type(std::int32_t ftype) {
  if (ftype < 0) return fail("unknown weight type");
  switch (static_cast<ggml_ftype>(ftype % GGML_QNT_VERSION_FACTOR)) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    default: return fail("unknown weight type");
  }
}

Result<HyperParameters> read_hyper_parameters(FileReader& in) {
  std::array<std::int32_t, 11> v{};
  for (auto& value : v) value = TRY(in.read<std::int32_t>("hyper-parameters"));
  HyperParameters h{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
  if (!within(h.n_vocab, kMinVocabulary, kMaxVocabulary)) return fail("unsupported vocabulary size");
  if (h.n_audio_ctx != kAudioContext) return fail("unsupported audio context");
  if (!within(h.n_text_ctx, kMinTextContext, kMaxTextContext)) return fail("unsupported text context");
  if (h.n_mels != kMelBands[0] && h.n_mels != kMelBands[1]) return fail("unsupported number of mel bands");
  // The loader assumes without checking that both halves share one width.
  if (h.n_audio_state != h.n_text_state || !within(h.n_audio_state, 1, kMaxState))
    return fail("unsupported state width");
  for (std::int32_t heads : {h.n_audio_head, h.n_text_head}) {
    if (!within(heads, 1, kMaxHeads) || h.n_audio_state % heads != 0) return fail("unsupported number of heads");
  }
  if (!within(h.n_audio_layer, 1, kMaxLayers) || !within(h.n_text_layer, 1, kMaxLayers))
    return fail("unsupported number of layers");
  ggml_type wtype = TRY(weight_type(h.ftype));
  // Quantized rows are whole blocks; the loader would size them by rounding down.
  if (h.n_text_state % ggml_blck_size(wtype) != 0) return fail("state width not a whole number of blocks");
  return h;
}

Status check_mel_filters(FileReader& in, const HyperParameters& h) {
  auto n_mel = TRY(in.read<std::int32_t>("mel filters"));
  auto n_fft = TRY(in.read<std::int32_t>("mel filters"));
  if (n_mel != h.n_mels || n_fft != kFftBins) return fail("mel filters do not match the model");
  return in.skip(std::uint64_t{static_cast<std::uint32_t>(n_mel)} * static_cast<std::uint32_t>(n_fft) * sizeof(float),
                 "mel filters");
}

// The file may list fewer tokens than the model has; whisper.cpp names the
// rest itself.
Status check_vocabulary(FileReader& in, const HyperParameters& h) {
  auto count = TRY(in.read<std::int32_t>("vocabulary"));
  if (!within(count, 0, h.n_vocab)) return fail("vocabulary does not match the model");
  for (std::int32_t i = 0; i < count; ++i) {
    auto length = TRY(in.read<std::uint32_t>("vocabulary"));
    if (length > kMaxTokenBytes) return fail("vocabulary token too long");
    TRY(in.skip(length, "vocabulary"));
  }
  return {};
}

// Every tensor the loader creates for these hyper-parameters, by file name.
TensorTable expected_tensors(const HyperParameters& h) {
  const ggml_type wtype = *weight_type(h.ftype);
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;  // convolutions
  const std::int64_t s = h.n_audio_state;
  TensorTable table;
  auto add = [&](std::string name, ggml_type type, std::array<std::int64_t, 4> ne) {
    table.emplace(std::move(name), ExpectedTensor{type, ne});
  };
  auto vector = [&](const std::string& name, std::int64_t n) { add(name, GGML_TYPE_F32, {n, 1, 1, 1}); };
  auto matrix = [&](const std::string& name, std::int64_t columns, std::int64_t rows) {
    add(name, wtype, {columns, rows, 1, 1});
  };
  auto attention = [&](const std::string& prefix) {
    for (const char* part : {"query", "value", "out"}) {
      matrix(fmt::format("{}.{}.weight", prefix, part), s, s);
      vector(fmt::format("{}.{}.bias", prefix, part), s);
    }
    matrix(prefix + ".key.weight", s, s);
  };
  auto block = [&](const std::string& prefix) {
    vector(prefix + ".mlp_ln.weight", s);
    vector(prefix + ".mlp_ln.bias", s);
    matrix(prefix + ".mlp.0.weight", s, 4 * s);
    vector(prefix + ".mlp.0.bias", 4 * s);
    matrix(prefix + ".mlp.2.weight", 4 * s, s);
    vector(prefix + ".mlp.2.bias", s);
    vector(prefix + ".attn_ln.weight", s);
    vector(prefix + ".attn_ln.bias", s);
    attention(prefix + ".attn");
  };

  add("encoder.positional_embedding", GGML_TYPE_F32, {s, h.n_audio_ctx, 1, 1});
  add("encoder.conv1.weight", vtype, {3, h.n_mels, s, 1});
  add("encoder.conv1.bias", GGML_TYPE_F32, {1, s, 1, 1});
  add("encoder.conv2.weight", vtype, {3, s, s, 1});
  add("encoder.conv2.bias", GGML_TYPE_F32, {1, s, 1, 1});
  vector("encoder.ln_post.weight", s);
  vector("encoder.ln_post.bias", s);
  for (std::int32_t i = 0; i < h.n_audio_layer; ++i) block(fmt::format("encoder.blocks.{}", i));

  add("decoder.positional_embedding", GGML_TYPE_F32, {s, h.n_text_ctx, 1, 1});
  matrix("decoder.token_embedding.weight", s, h.n_vocab);
  vector("decoder.ln.weight", s);
  vector("decoder.ln.bias", s);
  for (std::int32_t i = 0; i < h.n_text_layer; ++i) {
    std::string prefix = fmt::format("decoder.blocks.{}", i);
    block(prefix);
    vector(prefix + ".cross_attn_ln.weight", s);
    vector(prefix + ".cross_attn_ln.bias", s);
    attention(prefix + ".cross_attn");
  }
  return table;
}

std::uint64_t data_bytes(const ExpectedTensor& tensor) {
  std::uint64_t bytes = ggml_row_size(tensor.type, tensor.ne[0]);
  for (std::size_t d = 1; d < tensor.ne.size(); ++d) bytes *= static_cast<std::uint64_t>(tensor.ne[d]);
  return bytes;
}

// One tensor record: dimensions, name, type, then its data. Removes it from
// `pending`, so a name given twice is unknown the second time.
Status check_tensor(FileReader& in, TensorTable& pending) {
  auto n_dims = TRY(in.read<std::int32_t>("tensor header"));
  auto name_length = TRY(in.read<std::int32_t>("tensor header"));
  auto type = TRY(in.read<std::int32_t>("tensor header"));
  if (!within(n_dims, 1, 4)) return fail("tensor with an unsupported number of dimensions");
  std::array<std::int64_t, 4> ne{1, 1, 1, 1};
  for (std::int32_t d = 0; d < n_dims; ++d) ne[static_cast<std::size_t>(d)] = TRY(in.read<std::int32_t>("tensor header"));
  // The longest name of the largest model is 43 bytes.
  constexpr std::int32_t kMaxName = 64;
  if (!within(name_length, 1, kMaxName)) return fail("tensor name of an unsupported length");
  std::string name(static_cast<std::size_t>(name_length), '\0');
  TRY(in.read_bytes(name.data(), name.size(), "tensor header"));

  auto expected = pending.find(name);
  if (expected == pending.end()) return fail("unknown or repeated tensor");
  if (ne != expected->second.ne) return fail(fmt::format("tensor {} has the wrong shape", name));
  if (type != static_cast<std::int32_t>(expected->second.type))
    return fail(fmt::format("tensor {} has the wrong type", name));
  TRY(in.skip(data_bytes(expected->second), "tensor data"));
  pending.erase(expected);
  return {};
}

}  // namespace

Status check_model_layout(const std::filesystem::path& path) {
  FileReader in;
  TRY(in.open(path));
  if (TRY(in.read<std::uint32_t>("magic")) != GGML_FILE_MAGIC) return fail("not a whisper.cpp model file");
  auto hyper = TRY(read_hyper_parameters(in));
  TRY(check_mel_filters(in, hyper));
  TRY(check_vocabulary(in, hyper));
  TensorTable pending = expected_tensors(hyper);
  while (!pending.empty()) TRY(check_tensor(in, pending));
  if (in.remaining() != 0) return fail("data after the last tensor");
  return {};
}

Status check_model_file(const std::filesystem::path& path) {
  if (!check_model_layout(path)) return fail(kModelLoadFailed);
  return {};
}

}  // namespace murmurly::models
