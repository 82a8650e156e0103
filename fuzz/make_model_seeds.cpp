// Writes the seed corpus of model_file_fuzz: test models from the project's
// generator, spelled as chunk records (model_chunks.h), plus the damaged
// files that once got past whisper.cpp's loader or the engine's checks.
//
//   make_model_seeds OUTPUT_DIR
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <ggml.h>

#include "model_chunks.h"
#include "test_model/test_model.h"

namespace {

namespace fs = std::filesystem;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::int32_t i32_at(const std::string& bytes, std::size_t at) {
  std::int32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

struct Layout {
  Ranges data;  // the mel filter values, then every tensor's data
  std::size_t tensors_start = 0;
};

// Where the bulk data sits in a model the generator wrote (so well formed:
// no bounds checks needed).
Layout layout_of(const std::string& model) {
  Ranges ranges;
  std::size_t at = 4 + 11 * 4;
  const std::size_t filters = static_cast<std::size_t>(i32_at(model, at)) * static_cast<std::size_t>(i32_at(model, at + 4)) * 4;
  at += 8;
  ranges.emplace_back(at, filters);
  at += filters;
  const std::int32_t tokens = i32_at(model, at);
  at += 4;
  for (std::int32_t i = 0; i < tokens; ++i) at += 4 + static_cast<std::size_t>(i32_at(model, at));
  const std::size_t tensors_start = at;
  while (at < model.size()) {
    const std::int32_t n_dims = i32_at(model, at);
    const std::int32_t name_length = i32_at(model, at + 4);
    const auto type = static_cast<ggml_type>(i32_at(model, at + 8));
    at += 12;
    std::int64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d, at += 4) elements *= i32_at(model, at);
    at += static_cast<std::size_t>(name_length);
    const std::size_t bytes = ggml_row_size(type, elements);
    ranges.emplace_back(at, bytes);
    at += bytes;
  }
  return {ranges, tensors_start};
}

void write_seed(const fs::path& dir, const std::string& name, const std::string& chunks) {
  std::ofstream(dir / name, std::ios::binary).write(chunks.data(), static_cast<std::streamsize>(chunks.size()));
}

std::string with_i32(std::string model, std::size_t at, std::int32_t value) {
  std::memcpy(model.data() + at, &value, sizeof value);
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murmurly;
  if (argc != 2) {
    std::fputs("usage: make_model_seeds OUTPUT_DIR\n", stderr);
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const fs::path scratch = fs::temp_directory_path() / "murmurly-model-seed.bin";

  for (bool multilingual : {false, true}) {
    tools::TestModelSpec spec;
    spec.shape = tools::small_test_shape(multilingual);
    if (auto written = tools::write_test_model(scratch, spec); !written) {
      std::fprintf(stderr, "make_model_seeds: %s\n", written.error().c_str());
      return 1;
    }
    const std::string model = read_file(scratch);
    const Layout layout = layout_of(model);
    const Ranges& ranges = layout.data;
    const std::string prefix = multilingual ? "small-multilingual" : "small-en";
    write_seed(out, prefix, fuzz::encode_model_chunks(model, ranges));
    if (multilingual) continue;

    // Cut where whisper.cpp 1.9.1 still returned a context: after the vocabulary.
    write_seed(out, "cut-before-tensors",
               fuzz::encode_model_chunks(model.substr(0, layout.tensors_start), {ranges.front()}));
    // A weight type the loader asserts on (hyper-parameter 11).
    write_seed(out, "unknown-weight-type", fuzz::encode_model_chunks(with_i32(model, 4 + 10 * 4, 5), ranges));
    // A vocabulary naming a 101st language.
    write_seed(out, "vocabulary-too-large", fuzz::encode_model_chunks(with_i32(model, 4, 51867), ranges));
  }
  fs::remove(scratch);
  return 0;
}
