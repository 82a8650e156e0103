// Writes a whisper.cpp test model with random weights that says one phrase.
//
//   make_test_model OUTPUT [--shape small|small-multilingual|tiny.en]
//                          [--phrase TEXT] [--seed N]
//   make_test_model --help
//
// Anything it does not understand gets the usage and an exit code of 2, and
// no file is written: an option mistaken for the output's name would
// otherwise leave a model file named after it.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "test_model/test_model.h"

namespace {

using murmurly::tools::TestModelSpec;

constexpr const char* kUsage =
    "usage: make_test_model OUTPUT [--shape small|small-multilingual|tiny.en] [--phrase TEXT] [--seed N]\n"
    "       make_test_model --help\n"
    "Writes a whisper.cpp model with small random weights that transcribes any audio as one phrase.\n"
    "A file whose name starts with '-' is given as ./-NAME.\n";

struct Request {
  std::string output;
  TestModelSpec model;
};

// What the command line asks for: a model to write, the usage, or a mistake.
struct Parsed {
  std::optional<Request> request;
  bool help = false;
  std::string error;
};

Parsed mistake(std::string error) { return Parsed{.request = std::nullopt, .help = false, .error = std::move(error)}; }

bool parse_shape(std::string_view name, TestModelSpec& model) {
  using namespace murmurly::tools;
  if (name == "small") {
    model.shape = small_test_shape(false);
  } else if (name == "small-multilingual") {
    model.shape = small_test_shape(true);
  } else if (name == "tiny.en") {
    model.shape = tiny_en_shape();
  } else {
    return false;
  }
  return true;
}

bool parse_seed(std::string_view text, std::uint64_t& seed) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
  return error == std::errc() && end == text.data() + text.size();
}

Parsed parse_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return Parsed{.request = std::nullopt, .help = true, .error = {}};
  }
  Request request;
  bool have_output = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (!argument.starts_with('-')) {
      if (have_output) return mistake(fmt::format("more than one OUTPUT: '{}' and '{}'", request.output, argument));
      request.output = argument;
      have_output = true;
      continue;
    }
    if (argument != "--shape" && argument != "--phrase" && argument != "--seed") {
      return mistake(fmt::format("unknown option '{}'", argument));
    }
    if (i + 1 >= argc) return mistake(fmt::format("{} needs a value", argument));
    std::string_view value = argv[++i];
    if (argument == "--shape" && !parse_shape(value, request.model)) {
      return mistake(fmt::format("unknown shape '{}'", value));
    }
    if (argument == "--seed" && !parse_seed(value, request.model.seed)) {
      return mistake(fmt::format("the seed must be a whole number, not '{}'", value));
    }
    if (argument == "--phrase") request.model.phrase = value;
  }
  if (!have_output) return mistake("no OUTPUT given");
  return Parsed{.request = std::move(request), .help = false, .error = {}};
}

}  // namespace

int main(int argc, char** argv) {
  Parsed parsed = parse_arguments(argc, argv);
  if (parsed.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!parsed.request) {
    fmt::print(stderr, "make_test_model: {}\n{}", parsed.error, kUsage);
    return 2;
  }
  auto written = murmurly::tools::write_test_model(parsed.request->output, parsed.request->model);
  if (!written) {
    fmt::print(stderr, "make_test_model: {}\n", written.error());
    return 1;
  }
  return 0;
}
