// Importing a model file the user already has, through the command as the
// pages and murmurly-ctl call it: only a loadable file with the published
// digest gets in, and a refused one changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "app/command_table.h"
#include "app/startup.h"
#include "fixtures/file_contents.h"
#include "fixtures/model_digests.h"
#include "fixtures/temp_dir.h"
#include "models/checksums.h"
#include "models/model_file_check.h"
#include "models/model_files.h"
#include "runtime/command_handler.h"
#include "test_model/test_model.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// Sends files through the import_model command into a models folder that already holds a
// placeholder, then checks the answer and what the folder contains. The fixture generates two
// models but publishes the digest of only one, through a checksum file named by an environment
// variable, so a sound file can still be refused. The refusal tests compare the whole folder
// listing, which would reveal a leftover temporary copy; it is sorted because directory iteration
// has no fixed order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with a model
    // that was never written.
    ASSERT_TRUE(tools::write_test_model(good, {}));
    ASSERT_TRUE(tools::write_test_model(other, {.seed = 2}));
    // Only ggml-tiny.en gets a digest. The refusal of ggml-base below depends on its absence from
    // this list.
    testing::write_checksums(checksums, {{"ggml-tiny.en", read_file(good)}});
    ::setenv(models::kChecksumsVariable, checksums.c_str(), 1);
    fs::create_directories(models());
    // Deliberately not a model: if these words are still there after a refusal, the file was not
    // replaced. The temporary stream closes at the end of the statement, so the text is on disk
    // before a test reads it.
    std::ofstream(installed()) << "the installed model";
  }
  void TearDown() override { ::unsetenv(models::kChecksumsVariable); }

  fs::path models() const { return home.path() / "models"; }
  fs::path installed() const { return models() / "ggml-tiny.en.bin"; }

  Result<Json> import(const std::string& name, const std::string& path) {
    std::promise<Result<Json>> answer;
    EXPECT_TRUE(handler.dispatch("import_model", Json{{"name", name}, {"path", path}},
                                 [&](Result<Json> r) { answer.set_value(std::move(r)); }));
    return answer.get_future().get();
  }

  // Sources live in a different directory from the models folder, so listing that folder shows
  // only what importing did. The order of the members matters: the paths need files, app needs
  // home and core, and handler needs app and core.
  testing::TempDir files;
  fs::path good = files.path() / "good.bin";
  fs::path other = files.path() / "other.bin";  // a sound model, but not the published one
  fs::path checksums = files.path() / "SHA1SUMS";
  testing::TempDir home;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, home.path(), {}};
  CommandHandler handler{app, core.workers, command_table()};
};

TEST_F(Import, AGoodFileReplacesTheModelAndIsLeftWhereItWas) {
  auto imported = import("ggml-tiny.en", good.string());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, Json(nullptr));
  EXPECT_EQ(read_file(installed()), read_file(good));
  EXPECT_TRUE(fs::exists(good));
  // One name only: the working copy must be gone once the model is in place.
  EXPECT_EQ(listing(models()), std::vector<std::string>{"ggml-tiny.en.bin"});
  EXPECT_TRUE(models::check_model_file(installed()));
  auto listed = models::list_models(app);
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[0].installed);
}

TEST_F(Import, WrongDamagedAndUnreadableFilesAreRefusedAndChangeNothing) {
  const fs::path truncated = files.path() / "truncated.bin";
  const std::string bytes = read_file(good);
  // Half the bytes keep the start of the file intact, so it is refused for ending early and not
  // for being some other kind of file.
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const fs::path text = files.path() / "notes.txt";
  std::ofstream(text) << "not a model at all";
  const fs::path missing = files.path() / "missing.bin";
  struct Case {
    const char* what;
    std::string name;
    fs::path path;
    std::string error;
  };
  // Reasons about the file itself carry this prefix with its path; the unknown-model error in the
  // last case comes without it.
  auto refused = [](const fs::path& path, const std::string& reason) {
    return "cannot import " + path.string() + ": " + reason;
  };
  const Case cases[] = {
      {"another model's file", "ggml-tiny.en", other,
       refused(other, "the file does not match its published checksum")},
      {"cut short", "ggml-tiny.en", truncated,
       refused(truncated, models::check_model_layout(truncated).error())},
      {"no model at all", "ggml-tiny.en", text, refused(text, "not a whisper.cpp model file")},
      {"nothing there", "ggml-tiny.en", missing, refused(missing, "cannot open the file: No such file or directory")},
      {"a folder", "ggml-tiny.en", files.path(), refused(files.path(), "not a regular file")},
      {"a model without a known digest", "ggml-base", good, refused(good, "no checksum is known for ggml-base")},
      {"a name outside the catalog", "ggml-huge", good, "unknown model: ggml-huge"},
  };
  // The cases share one fixture, so each must leave the folder as it found it for the next one to
  // mean anything.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto imported = import(c.name, c.path.string());
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), c.error);
    EXPECT_EQ(read_file(installed()), "the installed model");
    EXPECT_EQ(listing(models()), std::vector<std::string>{"ggml-tiny.en.bin"});
  }
  // The table takes its expected text from this same function, so the wording is checked
  // separately here.
  EXPECT_TRUE(models::check_model_layout(truncated).error().starts_with("the file ends in the"));
}

TEST_F(Import, AFileThatCannotBeReadIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // Removing the file later needs rights on its folder, not on the file, so this does not hinder
  // the cleanup.
  fs::permissions(good, fs::perms::none);
  auto imported = import("ggml-tiny.en", good.string());
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "cannot import " + good.string() + ": cannot open the file: Permission denied");
  EXPECT_EQ(listing(models()), std::vector<std::string>{"ggml-tiny.en.bin"});
}

TEST_F(Import, TooLittleSpaceIsFoundOutBeforeCopying) {
  // Sparse: it takes no room here, but would take terabytes as a copy.
  const fs::path vast = files.path() / "vast.bin";
  std::ofstream(vast).close();
  // 8 << 40 bytes is exactly 8192 GB, yet the message asks for 8192.1, so the space required is
  // more than the file's own size. The file is no model either, so this error also shows that
  // space is checked before the content is judged.
  fs::resize_file(vast, 8ull << 40);
  auto imported = import("ggml-tiny.en", vast.string());
  ASSERT_FALSE(imported);
  // Free space differs between machines, hence a pattern that accepts either unit, with or without
  // a decimal.
  EXPECT_TRUE(std::regex_match(imported.error(), std::regex("not enough free space for ggml-tiny\\.en: 8192\\.1 GB "
                                                            "needed, [0-9]+(\\.[0-9])? [GM]B free")))
      << imported.error();
  EXPECT_EQ(listing(models()), std::vector<std::string>{"ggml-tiny.en.bin"});
}

}  // namespace
}  // namespace murmurly
