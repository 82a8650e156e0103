// Damaged model files. whisper.cpp 1.9.1 loads some of them (a file cut
// after its vocabulary, a repeated tensor standing in for a missing one,
// trailing bytes), aborts the process on others (an unknown weight type, a
// tensor with more than four dimensions) or allocates from hyper-parameters
// it has not checked. Each one must be refused by the file check and, through
// the engine, give "Failed to create a new whisper context." without taking
// the process down; intact generated models must pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <ggml.h>

#include "app/startup.h"
#include "engines/local_engine.h"
#include "fixtures/file_contents.h"
#include "fixtures/temp_dir.h"
#include "models/model_file_check.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::int32_t i32_at(const std::string& bytes, std::size_t at) {
  std::int32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Where the fields of an intact generated model are.
struct Layout {
  struct Tensor {
    std::size_t record;  // offset of n_dims
    std::size_t name;    // offset of the name
    std::size_t data;    // offset of the data
    std::string name_text;
  };
  static constexpr std::size_t kHyper = 4;  // eleven int32 after the magic
  std::size_t mel = 0;                      // n_mel, n_fft, values
  std::size_t vocabulary = 0;               // count, then (length, bytes)...
  std::size_t tensors = 0;
  std::vector<Tensor> tensor;

  static std::size_t hyper(int index) { return kHyper + 4 * static_cast<std::size_t>(index); }
  const Tensor& named(const std::string& name) const {
    for (const auto& t : tensor)
      if (t.name_text == name) return t;
    throw std::out_of_range(name);
  }

  explicit Layout(const std::string& model) {
    mel = kHyper + 11 * 4;
    vocabulary = mel + 8 + static_cast<std::size_t>(i32_at(model, mel)) * static_cast<std::size_t>(i32_at(model, mel + 4)) * 4;
    std::size_t at = vocabulary + 4;
    for (std::int32_t i = 0; i < i32_at(model, vocabulary); ++i) at += 4 + static_cast<std::size_t>(i32_at(model, at));
    tensors = at;
    while (at < model.size()) {
      Tensor t{at, 0, 0, {}};
      const std::int32_t n_dims = i32_at(model, at);
      const std::int32_t name_length = i32_at(model, at + 4);
      const auto type = static_cast<ggml_type>(i32_at(model, at + 8));
      at += 12;
      std::int64_t elements = 1;
      for (std::int32_t d = 0; d < n_dims; ++d, at += 4) elements *= i32_at(model, at);
      t.name = at;
      t.name_text = model.substr(at, static_cast<std::size_t>(name_length));
      at += static_cast<std::size_t>(name_length);
      t.data = at;
      at += ggml_row_size(type, elements);
      tensor.push_back(t);
    }
  }
};

std::string with_i32(std::string bytes, std::size_t at, std::int32_t value) {
  if (at > bytes.size() || bytes.size() - at < sizeof value) throw std::out_of_range("field past the end of the model");
  bytes.replace(at, sizeof value, reinterpret_cast<const char*>(&value), sizeof value);
  return bytes;
}

// Exits 0 when the engine refuses the installed ggml-base.en with the load
// error, 1 when it answers anything else (printed for the failure message).
[[noreturn]] void exit_with_engine_verdict(const fs::path& config_dir) {
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, config_dir, {}};
  std::vector<float> speech(16000, 0.25f);
  auto text = LocalEngine::transcribe(app, speech, "ggml-base.en", "en");
  const bool refused = !text && text.error() == "Failed to create a new whisper context.";
  std::fprintf(stderr, "engine answered: %s\n", text ? text->c_str() : text.error().c_str());
  std::_Exit(refused ? 0 : 1);
}

class ModelFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::TempDir scratch;
    const fs::path file = scratch / "model.bin";
    for (bool multilingual : {false, true}) {
      tools::TestModelSpec spec;
      spec.shape = tools::small_test_shape(multilingual);
      spec.phrase = " intact";
      auto written = tools::write_test_model(file, spec);
      ASSERT_TRUE(written) << written.error();
      (multilingual ? intact_multilingual_ : intact_)->assign(read_file(file));
    }
  }

  static const std::string& intact() { return *intact_; }

  struct Damage {
    const char* what;
    std::function<std::string(const std::string&, const Layout&)> apply;
  };

  // The damages, each applied to an intact English model.
  static std::vector<Damage> damages() {
    using L = Layout;
    return {
        {"empty file", [](auto&, auto&) { return std::string(); }},
        {"not a model (an error page)", [](auto&, auto&) { return std::string("<html>404 Not Found</html>\n"); }},
        {"cut in the hyper-parameters", [](auto& m, auto&) { return m.substr(0, 30); }},
        {"cut in the mel filters", [](auto& m, const L& l) { return m.substr(0, l.mel + 100); }},
        {"cut in the vocabulary", [](auto& m, const L& l) { return m.substr(0, l.vocabulary + 50); }},
        // whisper.cpp alone returns a context for this one.
        {"cut after the vocabulary", [](auto& m, const L& l) { return m.substr(0, l.tensors); }},
        {"cut in a tensor header", [](auto& m, const L& l) { return m.substr(0, l.tensor[3].record + 10); }},
        {"cut in the last tensor's data", [](auto& m, auto&) { return m.substr(0, m.size() - 1); }},
        {"bytes after the last tensor", [](auto& m, auto&) { return m + std::string(5, '\0'); }},
        {"a whole tensor missing", [](auto& m, const L& l) { return m.substr(0, l.tensor.back().record); }},
        // whisper.cpp aborts the process on these two.
        {"unknown weight type", [](auto& m, auto&) { return with_i32(m, L::hyper(10), 5); }},
        {"negative weight type", [](auto& m, auto&) { return with_i32(m, L::hyper(10), -1); }},
        {"vocabulary with a 101st language", [](auto& m, auto&) { return with_i32(m, L::hyper(0), 51867); }},
        {"vocabulary smaller than the special tokens", [](auto& m, auto&) { return with_i32(m, L::hyper(0), 1000); }},
        // Weights are allocated from these before any tensor is read.
        {"absurd state width", [](auto& m, auto&) {
           return with_i32(with_i32(m, L::hyper(2), 1 << 24), L::hyper(6), 1 << 24);
         }},
        {"absurd layer count", [](auto& m, auto&) { return with_i32(m, L::hyper(8), 1 << 20); }},
        {"absurd text context", [](auto& m, auto&) { return with_i32(m, L::hyper(5), 1 << 30); }},
        {"negative head count", [](auto& m, auto&) { return with_i32(m, L::hyper(3), -2); }},
        {"audio context other than 1500", [](auto& m, auto&) { return with_i32(m, L::hyper(1), 3000); }},
        {"mel filters of another FFT size", [](auto& m, const L& l) { return with_i32(m, l.mel + 4, 202); }},
        {"negative vocabulary count", [](auto& m, const L& l) { return with_i32(m, l.vocabulary, -5); }},
        {"token of 4 GiB", [](auto& m, const L& l) { return with_i32(m, l.vocabulary + 4, -1); }},
        // whisper.cpp writes past a four-entry array for this one.
        {"tensor with five dimensions", [](auto& m, const L& l) { return with_i32(m, l.tensor[0].record, 5); }},
        {"tensor name of negative length", [](auto& m, const L& l) { return with_i32(m, l.tensor[0].record + 4, -1); }},
        {"unknown tensor name", [](auto& m, const L& l) {
           std::string d = m;
           d[l.tensor[0].name] = 'X';
           return d;
         }},
        // whisper.cpp counts the repeat in place of the missing tensor and
        // leaves that one uninitialised.
        {"a tensor repeated in place of another", [](auto& m, const L& l) {
           std::string d = m;
           const auto& value_bias = l.named("encoder.blocks.0.attn.value.bias");
           std::memcpy(d.data() + value_bias.name, "encoder.blocks.0.attn.query.bias", 32);
           return d;
         }},
        {"tensor stored with another type of the same size", [](auto& m, const L& l) {
           return with_i32(m, l.named("encoder.conv1.weight").record + 8, GGML_TYPE_BF16);
         }},
        {"tensor with its dimensions swapped", [](auto& m, const L& l) {
           const auto& t = l.named("decoder.positional_embedding");
           std::string d = with_i32(m, t.record + 12, i32_at(m, t.record + 16));
           return with_i32(d, t.record + 16, i32_at(m, t.record + 12));
         }},
    };
  }

  inline static std::string* intact_ = new std::string;
  inline static std::string* intact_multilingual_ = new std::string;
  testing::TempDir dir;
};

TEST_F(ModelFiles, IntactGeneratedModelsPass) {
  for (const std::string* model : {intact_, intact_multilingual_}) {
    write_file(dir / "model.bin", *model);
    auto checked = models::check_model_layout(dir / "model.bin");
    EXPECT_TRUE(checked) << checked.error();
  }
}

TEST_F(ModelFiles, EveryDamageIsFoundAndGivesTheLoadError) {
  const Layout layout(intact());
  for (const auto& damage : damages()) {
    SCOPED_TRACE(damage.what);
    write_file(dir / "model.bin", damage.apply(intact(), layout));
    EXPECT_FALSE(models::check_model_layout(dir / "model.bin"));
    auto checked = models::check_model_file(dir / "model.bin");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "Failed to create a new whisper context.");
  }
}

TEST_F(ModelFiles, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  EXPECT_FALSE(models::check_model_file(dir / "missing.bin"));
  EXPECT_FALSE(models::check_model_file(dir.path()));
  // A FIFO would block an ordinary open until a writer came along.
  ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
  EXPECT_FALSE(models::check_model_file(dir / "fifo.bin"));
}

// The engine with each damaged file under a catalog name, in a child process
// each: a damage that gets through to whisper.cpp may abort the process.
TEST_F(ModelFiles, EngineGivesTheLoadErrorForEveryDamageAndStaysUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Layout layout(intact());
  const fs::path models = dir / "models";
  fs::create_directories(models);
  for (const auto& damage : damages()) {
    SCOPED_TRACE(damage.what);
    write_file(models / "ggml-base.en.bin", damage.apply(intact(), layout));
    EXPECT_EXIT(exit_with_engine_verdict(dir.path()), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace murmurly
