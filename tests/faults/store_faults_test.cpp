// The database under adverse conditions: the disk filling up during a
// history write, a configuration directory that cannot be written, and the
// database locked by another process for longer than the busy timeout. Each
// failure must come back as a clear text, and no row written before may be
// lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "account/mock_hollowpeak.h"
#include "faults/ctl_session.h"
#include "fixtures/cloud_dictation_core.h"
#include "fixtures/temp_dir.h"
#include "pipeline/transcribe.h"
#include "store/dictionary_store.h"
#include "store/history.h"
#include "store/settings.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What SQLite says when a write cannot grow a file: ENOSPC on a full disk,
// EFBIG past a file size limit.
bool is_out_of_room_text(const std::string& error) {
  return error == "database or disk is full" || error == "disk I/O error";
}

// Files of this process cannot grow beyond `bytes` while it lives. SIGXFSZ
// is ignored meanwhile, so a write past the limit fails as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_handler_;
};

HistoryEntry dictation(std::string text) {
  HistoryEntry draft;
  draft.text = std::move(text);
  draft.engine = "local";
  draft.model = "ggml-base.en";
  draft.duration_ms = 1500;
  return *new_history_entry(std::move(draft));
}

std::set<std::string> history_ids(sql::Pool& pool) {
  std::set<std::string> ids;
  auto listed = list_history(pool, kMaxHistoryLimit);
  for (const auto& entry : listed.value_or(std::vector<HistoryEntry>{})) ids.insert(entry.id);
  return ids;
}

std::string integrity(sql::Pool& pool) {
  auto conn = pool.acquire();
  auto stmt = (*conn)->prepare("PRAGMA integrity_check");
  if (!stmt || !stmt->step().value_or(false)) return "no answer";
  return stmt->text(0);
}

TEST(StoreFaults, FullDiskDuringHistoryWritesFailsClearlyAndLosesNoEarlierRow) {
  testing::TempDir dir;
  Db db;
  ASSERT_TRUE(db.init(dir.path()));
  auto pool = *db.pool();
  std::set<std::string> earlier;
  for (int i = 0; i < 100; ++i) {
    auto row = dictation("earlier dictation " + std::to_string(i));
    ASSERT_TRUE(insert_history(*pool, row));
    earlier.insert(row.id);
  }

  std::optional<std::string> error;
  {
    FileSizeLimit full(fs::file_size(dir / kDatabaseFileName) + 64 * 1024);
    for (int i = 0; i < 64 && !error; ++i) {
      auto row = dictation(std::string(16 * 1024, 'x'));
      if (auto inserted = insert_history(*pool, row); inserted) {
        earlier.insert(row.id);
      } else {
        error = inserted.error();
      }
    }
  }
  ASSERT_TRUE(error) << "the disk never filled up";
  EXPECT_TRUE(is_out_of_room_text(*error)) << *error;
  EXPECT_EQ(history_ids(*pool), earlier);
  EXPECT_EQ(integrity(*pool), "ok");
  // With room again the next dictation is recorded.
  EXPECT_TRUE(insert_history(*pool, dictation("after")));
}

// A whole cloud dictation while the disk is full: the text still reaches the
// user and the rows already there survive. The transcription is long enough
// that its row needs new pages: a short one fits in the free space of pages
// the file already has, and the file would never have to grow.
TEST(StoreFaults, DictationOnAFullDiskStillGivesItsTextAndKeepsTheHistory) {
  std::string spoken = "hello there";
  while (spoken.size() < 32 * 1024) spoken += " and hello again";
  testing::MockHollowpeak service;
  service.answer("/v1/voice/transcribe", {200, json::dump(Json{{"text", spoken}, {"language", "en"}})});
  testing::TempDir dir;
  testing::CloudDictationCore cloud(service.base_url(), dir.path());
  ASSERT_TRUE(cloud.start());
  AppHandle& app = cloud.app;
  auto pool = *cloud.core.db.pool();
  std::set<std::string> earlier;
  for (int i = 0; i < 50; ++i) {
    auto row = dictation("earlier " + std::to_string(i));
    ASSERT_TRUE(insert_history(*pool, row));
    earlier.insert(row.id);
  }

  Result<std::string> text = fail("not run");
  ::testing::internal::CaptureStderr();
  {
    FileSizeLimit full(fs::file_size(dir / kDatabaseFileName));
    text = transcribe::run_transcription(app, std::vector<float>(16000, 0.2f), 1000);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::unsetenv("HOLLOWPEAK_API_BASE");
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(*text == spoken) << "another text came back, of " << text->size() << " bytes";
  const std::string prefix = "[murmurly] dictation not saved in the history: ";
  ASSERT_TRUE(log.starts_with(prefix) && log.ends_with("\n")) << log;
  EXPECT_TRUE(is_out_of_room_text(log.substr(prefix.size(), log.size() - prefix.size() - 1))) << log;
  auto after = history_ids(*pool);
  for (const auto& id : earlier) EXPECT_TRUE(after.contains(id)) << id;
  EXPECT_EQ(integrity(*pool), "ok");
}

// Rows written through the store before the process under test starts.
struct StoredRecords {
  explicit StoredRecords(const fs::path& config) {
    Db db;
    EXPECT_TRUE(db.init(config));
    auto pool = *db.pool();
    DictEntry rule{"", "new line", "\n", false, true, ""};
    entry_id = upsert_entry(*pool, rule)->id;
    Settings settings;
    settings.engine = "cloud";
    EXPECT_TRUE(settings::save(*pool, settings));
  }
  std::string entry_id;
};

std::string listed_ids(const Json& answer) {
  std::string ids;
  for (const auto& entry : answer.value("result", Json::array())) ids += entry.value("id", "?") + " ";
  return ids;
}

constexpr const char* kUpsert =
    R"(upsert_entry {"entry":{"id":"","spoken":"a","replacement":"b","caseSensitive":false,"enabled":true,"updatedAt":""}})";

class ReadOnlyConfiguration : public ::testing::Test {
 protected:
  // Root writes through any permission bits, so as root the process under
  // test runs as "nobody" instead (the directory stays root's, mode 0555):
  // there is no read-only mount to make without privileges of its own.
  void SetUp() override {
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(config());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(config(), fs::perms::owner_all, fs::perm_options::add, ignored);
    if (fs::exists(config() / "models")) fs::permissions(config() / "models", fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  void make_read_only() {
    for (const auto& entry : fs::recursive_directory_iterator(config()))
      fs::permissions(entry.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }
  testing::CtlOptions options() const {
    return {home.path(), {{"MURMURLY_MODEL_BASE", "http://127.0.0.1:9"}}, std::nullopt, testing::unprivileged_user()};
  }
  fs::path config() const { return home / "dev.murmurly.app"; }
  testing::TempDir home;
};

TEST_F(ReadOnlyConfiguration, ExistingRecordsStayReadableAndWritesSayWhy) {
  StoredRecords stored(config());
  fs::create_directories(config() / "models");
  make_read_only();

  testing::CtlSession ctl(MURMURLY_CTL_PATH, options());
  for (const char* line : {"list_entries", "get_settings", kUpsert, R"(download_model {"name":"ggml-tiny.en"})"})
    ctl.send(line);
  ctl.close_input();
  auto listed = ctl.answer("list_entries", 60s);
  ASSERT_TRUE(listed) << ctl.error_output();
  EXPECT_EQ(listed_ids(*listed), stored.entry_id + " ");
  auto settings = ctl.answer("get_settings", 60s);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["result"]["engine"], "cloud");
  auto upsert = ctl.answer("upsert_entry", 60s);
  ASSERT_TRUE(upsert);
  EXPECT_EQ((*upsert)["error"], "attempt to write a readonly database") << upsert->dump();
  auto download = ctl.answer("download_model", 60s);
  ASSERT_TRUE(download);
  EXPECT_TRUE(download->contains("error")) << download->dump();
  EXPECT_EQ(ctl.wait(), 0) << ctl.error_output();

  Db db;
  ASSERT_TRUE(db.init(config()));
  auto entries = list_entries(**db.pool());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().id, stored.entry_id);
}

TEST_F(ReadOnlyConfiguration, WithoutADatabaseTheFailureIsNamedOnceAndCommandsSaySo) {
  make_read_only();
  testing::CtlSession ctl(MURMURLY_CTL_PATH, options());
  ctl.send("list_entries");
  ctl.send(R"(set_overlay_state {"state":"idle"})");
  ctl.close_input();
  auto listed = ctl.answer("list_entries", 60s);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["error"], "database not initialized");
  auto overlay = ctl.answer("set_overlay_state", 60s);
  ASSERT_TRUE(overlay);
  EXPECT_EQ((*overlay)["result"], nullptr);
  EXPECT_EQ(ctl.wait(), 0);
  EXPECT_EQ(ctl.error_output(), "[murmurly] db init failed: unable to open database file\n");
}

// Another process holds an exclusive lock on the database file.
class ForeignLock {
 public:
  explicit ForeignLock(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ForeignLock() { release(); }
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(StoreFaults, DatabaseLockedLongerThanTheBusyTimeoutFailsClearlyAndRecovers) {
  testing::TempDir home;
  const fs::path config = home / "dev.murmurly.app";
  StoredRecords stored(config);

  testing::CtlSession ctl(MURMURLY_CTL_PATH, {home.path(), {}, std::nullopt, std::nullopt});
  ctl.send("list_entries");
  ASSERT_TRUE(ctl.answer("list_entries", 60s)) << ctl.error_output();

  // The test process is "another process" to the child: SQLite's file locks
  // are per process.
  ForeignLock lock(config / kDatabaseFileName);
  ctl.send(kUpsert);
  auto upsert = ctl.answer("upsert_entry", 60s);
  ASSERT_TRUE(upsert);
  EXPECT_EQ((*upsert)["error"], "database is locked") << upsert->dump();
  lock.release();

  ctl.send("list_entries");
  auto listed = ctl.answer("list_entries", 60s);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed_ids(*listed), stored.entry_id + " ") << listed->dump();
  ctl.send(kUpsert);
  auto retried = ctl.answer("upsert_entry", 60s);
  ASSERT_TRUE(retried);
  EXPECT_TRUE(retried->contains("result")) << retried->dump();
  ctl.close_input();
  EXPECT_EQ(ctl.wait(), 0);
}

}  // namespace
}  // namespace murmurly
