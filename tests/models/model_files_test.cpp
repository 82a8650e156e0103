// The model catalog and the models folder: what list_models reports and what
// delete_model touches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/command_table.h"
#include "app/startup.h"
#include "fixtures/file_contents.h"
#include "fixtures/temp_dir.h"
#include "models/catalog.h"
#include "models/model_files.h"
#include "runtime/command_handler.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

// Exercises the catalog, listing, deletion and path lookup against a temporary directory that
// plays the configuration directory, checking both the returned values and the files left on disk.
// The fixture ties that directory and a core state into one AppHandle; two tests build their own
// handle to give it a directory that fails. Errors are compared by exact text, because the
// functions return their failures as strings. The last test takes the longer way through
// CommandHandler and the command table, waiting on a promise for each answer.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using testing::read_file;

class ModelFiles : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is cleared on both sides of a test: a value
  // from the surrounding shell or from an earlier test would otherwise change the URLs checked
  // here.
  void SetUp() override { ::unsetenv(models::kBaseUrlVariable); }
  void TearDown() override { ::unsetenv(models::kBaseUrlVariable); }

  fs::path models() const { return dir.path() / "models"; }

  testing::TempDir dir;
  CoreState core;
  // Declared after dir and core because members are initialized in declaration order and this
  // initializer reads both.
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
};

TEST_F(ModelFiles, CatalogHasTheNineModelsInOrderServedFromTheBaseAddress) {
  ::setenv(models::kBaseUrlVariable, "http://mirror.test/whisper/", 1);
  struct Expected {
    const char* name;
    const char* label;
    std::uint32_t size_mb;
    const char* language;
  };
  const Expected expected[] = {
      {"ggml-tiny.en", "Tiny \u2014 English", 75, "en"},
      {"ggml-tiny", "Tiny \u2014 Multilingual", 75, "multi"},
      {"ggml-base.en", "Base \u2014 English", 142, "en"},
      {"ggml-base", "Base \u2014 Multilingual", 142, "multi"},
      {"ggml-small.en", "Small \u2014 English", 466, "en"},
      {"ggml-small", "Small \u2014 Multilingual", 466, "multi"},
      {"ggml-medium.en", "Medium \u2014 English", 1500, "en"},
      {"ggml-medium", "Medium \u2014 Multilingual", 1500, "multi"},
      {"ggml-large-v3", "Large v3 \u2014 Multilingual", 3100, "multi"},
  };
  auto catalog = models::catalog();
  // Fatal on a mismatch, because the loop below indexes expected by the catalog's size and a
  // longer catalog would read past the array.
  ASSERT_EQ(catalog.size(), std::size(expected));
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(catalog[i], (models::ModelInfo{e.name, e.label, e.size_mb, e.language,
                                             std::string("http://mirror.test/whisper/") + e.name + ".bin", false,
                                             std::nullopt}));
  }
  // Comparing the dumped string fixes the key spelling and order as well as the values; a missing
  // digest must appear as null, not be left out.
  EXPECT_EQ(json::dump(to_json(catalog.back())),
            "{\"name\":\"ggml-large-v3\",\"label\":\"Large v3 \u2014 Multilingual\",\"sizeMb\":3100,"
            "\"language\":\"multi\",\"url\":\"http://mirror.test/whisper/ggml-large-v3.bin\","
            "\"installed\":false,\"sha256\":null}");
}

TEST_F(ModelFiles, BuildSettingIsTheBaseAddressWhenNoneIsGiven) {
  // The null pass has to come first: it relies on SetUp having removed the variable, while the
  // second pass leaves it set to an empty string. Both must fall back to the build setting.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    if (unset) ::setenv(models::kBaseUrlVariable, unset, 1);
    EXPECT_EQ(models::find_model("ggml-base")->url, std::string(MURMURLY_MODEL_BASE_URL) + "/ggml-base.bin");
  }
}

TEST_F(ModelFiles, FreshInstallationCreatesTheFolderAndHasNothingInstalled) {
  auto listed = models::list_models(app);
  ASSERT_TRUE(listed) << listed.error();
  // Nothing in the fixture makes this folder, so its presence shows that listing created it.
  EXPECT_TRUE(fs::is_directory(models()));
  ASSERT_EQ(listed->size(), 9u);
  for (const auto& model : *listed) EXPECT_FALSE(model.installed) << model.name;
}

TEST_F(ModelFiles, InstalledMeansSomethingExistsUnderTheFinalName) {
  fs::create_directories(models());
  write_file(models() / "ggml-base.en.bin.part", "half");            // a download in progress
  fs::create_directory(models() / "ggml-tiny.bin");                  // anything at the path counts
  write_file(models() / "ggml-small.bin", "");                       // size is not looked at
  write_file(dir.path() / "elsewhere.bin", "model");
  fs::create_symlink(dir.path() / "elsewhere.bin", models() / "ggml-medium.bin");  // followed
  fs::create_symlink(dir.path() / "missing.bin", models() / "ggml-large-v3.bin");  // dangling

  auto listed = models::list_models(app);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> installed;
  for (const auto& model : *listed)
    if (model.installed) installed.push_back(model.name);
  // ggml-base.en has only a .part file and ggml-large-v3 only a link without a target, so neither
  // counts. The empty file, the directory and the link to a real file do.
  EXPECT_EQ(installed, (std::vector<std::string>{"ggml-tiny", "ggml-small", "ggml-medium"}));
}

TEST_F(ModelFiles, DeleteRemovesTheModelAndWhatItsDownloadsLeftBehind) {
  fs::create_directories(models());
  write_file(models() / "ggml-base.bin", "model");
  write_file(models() / "ggml-base.bin.part", "partial");
  write_file(models() / "ggml-base.bin.part.meta", "{}");
  write_file(models() / "ggml-base.bin.import", "an import cut short");
  // A second model with its own partial file shows that deletion goes by the one model's names and
  // does not sweep the folder.
  write_file(models() / "ggml-tiny.bin", "other");
  write_file(models() / "ggml-tiny.bin.part", "other partial");

  ASSERT_TRUE(models::delete_model(app, "ggml-base"));
  for (const char* gone : {"ggml-base.bin", "ggml-base.bin.part", "ggml-base.bin.part.meta", "ggml-base.bin.import"})
    EXPECT_FALSE(fs::exists(models() / gone)) << gone;
  EXPECT_EQ(read_file(models() / "ggml-tiny.bin"), "other");
  EXPECT_EQ(read_file(models() / "ggml-tiny.bin.part"), "other partial");

  // Not installed (any more) is not an error, nor is a partial file alone.
  EXPECT_TRUE(models::delete_model(app, "ggml-base"));
  EXPECT_TRUE(models::delete_model(app, "ggml-large-v3"));
  write_file(models() / "ggml-small.bin.part", "partial");
  EXPECT_TRUE(models::delete_model(app, "ggml-small"));
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin.part"));
}

TEST_F(ModelFiles, SizesReadAsTheModelsViewShowsThem) {
  // 64 bits wide because 3100 * kMiB is 3,250,585,600, beyond a signed 32-bit int.
  constexpr std::uint64_t kMiB = 1 << 20;
  EXPECT_EQ(models::size_text(64 * kMiB), "64 MB");
  EXPECT_EQ(models::size_text(64 * kMiB + 1), "65 MB");  // never less than needed
  EXPECT_EQ(models::size_text(1024 * kMiB), "1.0 GB");
  // 3100 / 1024 is about 3.03 and reads 3.0, so gigabytes are not rounded up to the next tenth the
  // way one extra byte lifts 64 MB to 65 MB.
  EXPECT_EQ(models::size_text(3100 * kMiB), "3.0 GB");
}

TEST_F(ModelFiles, DeleteReportsTheSystemTextWhenTheFileCannotGo) {
  // A directory at the model's path fails for every user, root included, unlike a permission
  // change. It is empty, so a call that also removes empty directories, such as fs::remove, would
  // succeed and break this test.
  fs::create_directories(models() / "ggml-tiny.bin");
  auto deleted = models::delete_model(app, "ggml-tiny");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), std::error_code(EISDIR, std::system_category()).message());
  EXPECT_TRUE(fs::is_directory(models() / "ggml-tiny.bin"));
}

TEST_F(ModelFiles, NamesOutsideTheCatalogTouchNothing) {
  fs::create_directories(models());
  // Bait for the names with dots: "../ggml-tiny" plus ".bin", joined to the models folder, would
  // land exactly on this file. Its content is read back at the end.
  write_file(dir.path() / "ggml-tiny.bin", "outside the folder");
  for (const char* name : {"ggml-huge", "GGML-TINY", "ggml-tiny.bin", "", "../ggml-tiny", "ggml-tiny/../../ggml-tiny",
                           "..", "/etc/passwd"}) {
    auto deleted = models::delete_model(app, name);
    ASSERT_FALSE(deleted) << name;
    EXPECT_EQ(deleted.error(), std::string("unknown model: ") + name);
    auto path = models::model_path(app, name);
    ASSERT_FALSE(path) << name;
    // Path lookup and deletion must refuse a name with the same text.
    EXPECT_EQ(path.error(), deleted.error());
  }
  EXPECT_EQ(read_file(dir.path() / "ggml-tiny.bin"), "outside the folder");
}

TEST_F(ModelFiles, UnresolvableConfigurationDirectoryGivesItsText) {
  // The handle carries an error where the directory would be. The calls below use a name from the
  // catalog, so the unknown-model error cannot come up in its place.
  AppHandle homeless{core.db, core.transcribe, core.events, core.blocking, fail("no home directory"), {}};
  EXPECT_EQ(models::list_models(homeless).error(), "no home directory");
  EXPECT_EQ(models::delete_model(homeless, "ggml-tiny").error(), "no home directory");
  EXPECT_EQ(models::model_path(homeless, "ggml-tiny").error(), "no home directory");
}

TEST_F(ModelFiles, FolderThatCannotBeCreatedGivesTheSystemText) {
  // With a plain file in the middle of the path, creating the models folder beneath it fails with
  // ENOTDIR.
  write_file(dir.path() / "config", "a file where the configuration directory should be");
  AppHandle blocked{core.db, core.transcribe, core.events, core.blocking, dir.path() / "config", {}};
  auto listed = models::list_models(blocked);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), std::error_code(ENOTDIR, std::system_category()).message());
}

TEST_F(ModelFiles, CommandsAreInTheTable) {
  CommandHandler handler(app, core.workers, command_table());
  // The callback holds the promise by reference, so the lambda waits for the answer before it
  // returns.
  auto call = [&](std::string_view name, Json args) {
    std::promise<Result<Json>> answer;
    EXPECT_TRUE(handler.dispatch(name, std::move(args), [&](Result<Json> r) { answer.set_value(std::move(r)); }));
    return answer.get_future().get();
  };
  auto listed = call("list_models", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 9u);
  EXPECT_EQ((*listed)[0]["name"], "ggml-tiny.en");
  // No such file exists here, yet the answer is a success, carried as JSON null.
  EXPECT_EQ(*call("delete_model", Json{{"name", "ggml-tiny"}}), Json(nullptr));
  EXPECT_EQ(call("download_model", Json{{"name", "nope"}}).error(), "unknown model: nope");
  EXPECT_EQ(call("import_model", Json{{"name", "nope"}, {"path", "/tmp/x.bin"}}).error(), "unknown model: nope");
  // Unlike downloading and importing, cancelling accepts a name outside the catalog and answers
  // null.
  EXPECT_EQ(*call("cancel_download", Json{{"name", "nope"}}), Json(nullptr));
}

}  // namespace
}  // namespace murmurly
