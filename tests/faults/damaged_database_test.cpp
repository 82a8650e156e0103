// A database file that cannot be read at start: random bytes, a database cut
// short, one written over in the middle. Start-up keeps the file (with the
// files SQLite keeps beside it) under a new name, starts a new database, and
// says so once: on standard error, and to the pages through a notice taken
// once. A sound database is left as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "faults/ctl_session.h"
#include "fixtures/file_contents.h"
#include "fixtures/temp_dir.h"
#include "store/db.h"
#include "store/history.h"
#include "store/sqlite.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A real database with enough dictations to fill a few hundred pages.
void write_database(const fs::path& config) {
  Db db;
  ASSERT_TRUE(db.init(config));
  auto pool = *db.pool();
  for (int i = 0; i < 3000; ++i) {
    HistoryEntry draft;
    draft.text = "dictation number " + std::to_string(i) + " with some words to make the row longer than a few bytes";
    draft.engine = "local";
    draft.duration_ms = 1000;
    ASSERT_TRUE(insert_history(*pool, *new_history_entry(std::move(draft))));
  }
}

struct Damage {
  const char* name;
  // Leaves a damaged murmurly.sqlite in `config`.
  std::function<void(const fs::path& config)> make;
};

const Damage kDamages[] = {
    {"random bytes",
     [](const fs::path& config) { write_file(config / kDatabaseFileName, random_bytes(64 * 1024, 1)); }},
    {"a database cut short",
     [](const fs::path& config) {
       write_database(config);
       const fs::path file = config / kDatabaseFileName;
       fs::resize_file(file, fs::file_size(file) * 2 / 5);
     }},
    {"a database written over in the middle",
     [](const fs::path& config) {
       write_database(config);
       const fs::path file = config / kDatabaseFileName;
       std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
       out.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
       const std::string garbage = random_bytes(3 * 4096, 2);
       out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
     }},
};

class DamagedDatabase : public ::testing::TestWithParam<Damage> {
 protected:
  fs::path config() const { return home / "dev.murmurly.app"; }

  // The files start-up kept, by name.
  std::vector<std::string> kept_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config()))
      if (entry.path().filename().string().find(".damaged-") != std::string::npos)
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir home;
};

TEST_P(DamagedDatabase, IsKeptAsideWithItsCompanionsAndANewOneStartsAndTheUserIsToldOnce) {
  fs::create_directories(config());
  GetParam().make(config());
  const fs::path file = config() / kDatabaseFileName;
  ASSERT_TRUE(sql::is_damaged(file)) << "the fixture is not damaged";
  // What SQLite keeps beside a database goes with it, byte for byte.
  write_file(file.string() + "-wal", random_bytes(4096, 3));
  write_file(file.string() + "-shm", random_bytes(32768, 4));
  const std::string original = testing::read_file(file);

  testing::CtlSession ctl(MURMURLY_CTL_PATH, {home.path(), {}, std::nullopt, std::nullopt});
  for (const char* line : {"take_database_notice", "take_database_notice", "list_history", "get_settings",
                           R"(upsert_entry {"entry":{"id":"","spoken":"a","replacement":"b","caseSensitive":false,"enabled":true,"updatedAt":""}})"})
    ctl.send(line);
  ctl.close_input();

  auto notice = ctl.answer("take_database_notice", 60s);
  ASSERT_TRUE(notice) << ctl.error_output();
  ASSERT_TRUE((*notice)["result"].is_object()) << notice->dump();
  const std::string kept = (*notice)["result"].value("keptFile", "");
  EXPECT_EQ((*notice)["result"].value("message", ""), damaged_database_text(kept));
  EXPECT_TRUE(std::regex_match(fs::path(kept).filename().string(),
                               std::regex(R"(murmurly\.sqlite\.damaged-\d{8}T\d{6}Z)")))
      << kept;
  auto again = ctl.answer("take_database_notice", 60s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"], nullptr) << "told twice";

  auto history = ctl.answer("list_history", 60s);
  ASSERT_TRUE(history);
  EXPECT_EQ((*history)["result"], Json::array()) << history->dump();
  auto settings = ctl.answer("get_settings", 60s);
  ASSERT_TRUE(settings);
  EXPECT_TRUE((*settings)["result"].is_object()) << settings->dump();
  auto upsert = ctl.answer("upsert_entry", 60s);
  ASSERT_TRUE(upsert);
  EXPECT_TRUE(upsert->contains("result")) << upsert->dump();
  EXPECT_EQ(ctl.wait(), 0);
  EXPECT_EQ(ctl.error_output(), "[murmurly] " + damaged_database_text(kept) + "\n");

  // Nothing was deleted: the damaged file and its companions, as they were.
  const std::string name = fs::path(kept).filename().string();
  EXPECT_EQ(kept_files(), (std::vector<std::string>{name, name + "-shm", name + "-wal"}));
  EXPECT_EQ(testing::read_file(kept), original);
  EXPECT_EQ(testing::read_file(kept + "-wal"), random_bytes(4096, 3));
  // The -shm file goes with them but not byte for byte: it is SQLite's index
  // of the -wal file, shared memory that the check of the file may rebuild
  // (SQLite writes it even for a read-only connection) and that holds nothing
  // of the user's.
  EXPECT_FALSE(sql::is_damaged(file));

  // The next start finds the new database sound: no notice, nothing moved,
  // the rule saved before is there.
  testing::CtlSession next(MURMURLY_CTL_PATH, {home.path(), {}, std::nullopt, std::nullopt});
  next.send("take_database_notice");
  next.send("list_entries");
  next.close_input();
  auto none = next.answer("take_database_notice", 60s);
  ASSERT_TRUE(none) << next.error_output();
  EXPECT_EQ((*none)["result"], nullptr);
  auto entries = next.answer("list_entries", 60s);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)["result"].size(), 1u) << entries->dump();
  EXPECT_EQ(next.wait(), 0);
  EXPECT_EQ(next.error_output(), "");
  EXPECT_EQ(kept_files().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedDatabase, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST(SoundDatabase, IsLeftInPlaceWithItsRecords) {
  testing::TempDir home;
  const fs::path config = home / "dev.murmurly.app";
  fs::create_directories(config);
  write_database(config);
  ASSERT_FALSE(sql::is_damaged(config / kDatabaseFileName));

  testing::CtlSession ctl(MURMURLY_CTL_PATH, {home.path(), {}, std::nullopt, std::nullopt});
  ctl.send("take_database_notice");
  ctl.send("summary");
  ctl.close_input();
  auto notice = ctl.answer("take_database_notice", 60s);
  ASSERT_TRUE(notice) << ctl.error_output();
  EXPECT_EQ((*notice)["result"], nullptr);
  auto summary = ctl.answer("summary", 60s);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["result"].value("totalTranscriptions", 0), 3000) << summary->dump();
  EXPECT_EQ(ctl.wait(), 0);
  EXPECT_EQ(ctl.error_output(), "");
  for (const auto& entry : fs::directory_iterator(config))
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
}

// Two damaged files within one second: the second is kept beside the first,
// never over it.
TEST(DamagedDatabaseNames, ASecondOneInTheSameSecondGetsANumber) {
  testing::TempDir dir;
  const fs::path file = dir / kDatabaseFileName;
  const auto now = std::chrono::system_clock::now();
  write_file(file, "first");
  auto first = set_aside_damaged(file, now);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  write_file(file, "second");
  write_file(file.string() + "-journal", "its journal");
  auto second = set_aside_damaged(file, now);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(second->value().string(), first->value().string() + ".2");
  EXPECT_EQ(testing::read_file(**first), "first");
  EXPECT_EQ(testing::read_file(**second), "second");
  EXPECT_EQ(testing::read_file(second->value().string() + "-journal"), "its journal");
  EXPECT_FALSE(fs::exists(file));
  // Gone meanwhile (another process moved it): nothing kept, no failure.
  auto gone = set_aside_damaged(file, now);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace murmurly
