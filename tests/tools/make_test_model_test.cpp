// The test model generator's command line: a mistaken argument gets the
// usage, never a model file named after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/file_contents.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

// Googletest builds a new fixture for each test, so the folder starts empty and files() shows only
// what that test's own runs left behind.
class MakeTestModel : public ::testing::Test {
 protected:
  // Runs the tool in the private folder, where any file it writes shows.
  testing::ProcessResult run(const std::vector<std::string>& args) {
    // The first argument after the script becomes $0, the folder; the rest become "$@", the tool
    // and its arguments. They are passed on without being parsed again, so " hello there" stays
    // one argument, and exec makes the exit code the tool's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path().string(),
                                     MAKE_TEST_MODEL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_process(argv, {});
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    return names;
  }

  // Brackets keep spaces and empty arguments visible in failure messages: {"--seed", "-1"} becomes
  // [--seed][-1].
  static std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) text += "[" + arg + "]";
    return text;
  }

  testing::TempDir dir;
};

TEST_F(MakeTestModel, HelpPrintsTheUsageOnStandardOutput) {
  // Help wins wherever it stands, also after an OUTPUT or a complete option.
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"model.bin", "--help"}, {"--shape", "tiny.en", "-h"}};
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << joined(args);
    EXPECT_TRUE(r.out.starts_with("usage: make_test_model OUTPUT")) << joined(args) << r.out;
    EXPECT_EQ(r.err, "") << joined(args);
    EXPECT_EQ(files(), std::vector<std::string>{}) << joined(args);
  }
}

TEST_F(MakeTestModel, BadArgumentsGetTheUsageOnStandardErrorAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // All cases share one folder, so a file written by one would also fail those after it. A lone
  // "--output" must be reported as unknown, not as a missing OUTPUT.
  const Case cases[] = {
      {{}, "no OUTPUT given"},
      {{"--phrase", "hello"}, "no OUTPUT given"},
      {{"--output"}, "unknown option '--output'"},
      {{"-x", "model.bin"}, "unknown option '-x'"},
      {{"model.bin", "--shape"}, "--shape needs a value"},
      {{"model.bin", "--shape", "huge"}, "unknown shape 'huge'"},
      {{"model.bin", "--seed", "12abc"}, "the seed must be a whole number, not '12abc'"},
      {{"model.bin", "--seed", "-1"}, "the seed must be a whole number, not '-1'"},
      {{"model.bin", "other.bin"}, "more than one OUTPUT: 'model.bin' and 'other.bin'"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << joined(c.args);
    EXPECT_TRUE(r.err.starts_with("make_test_model: " + c.error + "\nusage: make_test_model OUTPUT"))
        << joined(c.args) << r.err;
    EXPECT_EQ(r.out, "") << joined(c.args);
    EXPECT_EQ(files(), std::vector<std::string>{}) << joined(c.args);
  }
}

TEST_F(MakeTestModel, WritesTheModelItsOptionsDescribe) {
  // A name that starts with '-' is reached through its folder.
  auto r = run({"./-model.bin", "--shape", "small-multilingual", "--phrase", " hello there", "--seed", "7"});
  // Stops here on failure, since the comparison below needs the file.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  // The same settings go straight to the library, and the two files must match byte for byte. This
  // holds only while equal shape, phrase and seed give equal output, so nothing like a time may
  // enter the model.
  tools::TestModelSpec spec;
  spec.shape = tools::small_test_shape(true);
  spec.phrase = " hello there";
  spec.seed = 7;
  ASSERT_TRUE(tools::write_test_model(dir / "expected.bin", spec));
  EXPECT_EQ(testing::read_file(dir / "-model.bin"), testing::read_file(dir / "expected.bin"));
}

}  // namespace
}  // namespace murmurly
