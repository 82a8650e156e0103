// Writes a whisper.cpp test model with random weights that says one phrase.
//
//   make_test_model OUTPUT [--shape small|small-multilingual|tiny.en]
//                          [--phrase TEXT] [--seed N]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "test_model/test_model.h"

namespace {

int usage() {
  std::fputs(
      "usage: make_test_model OUTPUT [--shape small|small-multilingual|tiny.en] [--phrase TEXT] [--seed N]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murmurly::tools;
  if (argc < 2) return usage();
  std::string output = argv[1];
  TestModelSpec options;
  for (int i = 2; i < argc; ++i) {
    std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (option == "--shape") {
      if (value == "small") {
        options.shape = small_test_shape(false);
      } else if (value == "small-multilingual") {
        options.shape = small_test_shape(true);
      } else if (value == "tiny.en") {
        options.shape = tiny_en_shape();
      } else {
        return usage();
      }
    } else if (option == "--phrase") {
      options.phrase = value;
    } else if (option == "--seed") {
      options.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      return usage();
    }
  }
  auto written = write_test_model(output, options);
  if (!written) {
    std::fprintf(stderr, "make_test_model: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
