// Reading and writing the settings record, and the database it lives in.
#include <gtest/gtest.h>

#include <fstream>

#include "store/db.h"
#include "store/settings.h"
#include "fixtures/temp_dir.h"

namespace murmurly {
namespace {

// Checks how a Settings value turns into JSON and back, how that JSON is kept in one database row,
// and how the connection pool underneath behaves at its limit. The JSON tests work on text alone,
// where a bad record gives an exact error. The store tests share a fixture with a fresh database
// and write through update_settings or put raw text in the row; there get_settings answers a bad
// record with defaults. The string below is both the expected output for a default Settings and an
// accepted input, so its key order and spacing count.
constexpr const char* kDefaults =
    R"({"engine":"local","localModel":"ggml-base.en","cloudLanguage":"auto","hotkeyMode":"ptt",)"
    R"("hotkeyBinding":"Alt+Space","inputDevice":null,"autoInject":true,"playSounds":false,)"
    R"("launchAtLogin":false,"overlayPosition":"bottom","fastShortDictations":false,"insertMethod":"auto",)"
    R"("pasteShortcut":"ctrl-v","showLiveText":true})";

// Joins the two steps that can fail: TRY returns a parse error at once, and otherwise the parsed
// value goes to the codec, whose error comes back unchanged. The cases below can therefore expect
// syntax and content errors from one call.
Result<Settings> read_settings(std::string_view text) {
  auto value = TRY(json::parse(text));
  return JsonCodec<Settings>::read(value);
}

TEST(SettingsJson, DefaultsAreWrittenCompactInKeyOrder) {
  // Compares the text byte for byte, so a new member, a changed default or a moved key in Settings
  // needs the same change in kDefaults.
  EXPECT_EQ(json::dump(to_json(Settings{})), kDefaults);
}

// Runs a table of records through read_settings. Nearly every text is one small change to the same
// valid record, so a failure points at a single rule.
TEST(SettingsJson, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Has to outlive the table, which keeps only the pointer from c_str(), and it is read again
  // after the loop. Its values differ from the defaults (engine "cloud" instead of "local",
  // autoInject false instead of true), so a reader that fell back to defaults would be noticed.
  const std::string all_keys_reordered =
      R"({"overlayPosition":"top","launchAtLogin":true,"playSounds":true,"autoInject":false,)"
      R"("inputDevice":"USB Mic","hotkeyBinding":"Ctrl+Shift+S","hotkeyMode":"toggle",)"
      R"("cloudLanguage":"de","localModel":"ggml-tiny","engine":"cloud"})";
  // An absent key and a key holding null are different things here: without fastShortDictations
  // the record is accepted, with null in it the record is refused. inputDevice may be absent or
  // null, but the number 3 is an error.
  const Case cases[] = {
      {"defaults", kDefaults, nullptr},
      {"any key order", all_keys_reordered.c_str(), nullptr},
      {"unknown keys ignored",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom","theme":"dark"})",
       nullptr},
      {"fastShortDictations present",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom","fastShortDictations":true})",
       nullptr},
      {"fastShortDictations of the wrong type",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom","fastShortDictations":null})",
       "invalid type: null, expected a boolean"},
      {"insertMethod and pasteShortcut present",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom","insertMethod":"paste","pasteShortcut":"ctrl-shift-v"})",
       nullptr},
      {"insertMethod naming no way",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom","insertMethod":"dictate"})",
       "unknown variant `dictate` for `insertMethod`, expected one of `auto`, `type`, `paste`"},
      {"pasteShortcut naming no keys",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom","pasteShortcut":"shift-insert"})",
       "unknown variant `shift-insert` for `pasteShortcut`, expected one of `ctrl-v`, `ctrl-shift-v`"},
      {"insertMethod of the wrong type",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom","insertMethod":true})",
       "invalid type: boolean `true`, expected a string"},
      {"showLiveText off",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom","showLiveText":false})",
       nullptr},
      {"showLiveText of the wrong type",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom","showLiveText":"no"})",
       R"(invalid type: string "no", expected a boolean)"},
      {"inputDevice missing",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom"})",
       nullptr},
      {"required key missing",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false})",
       "missing field `overlayPosition`"},
      {"wrong type",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":"yes","playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"null for a required text",
       R"({"engine":null,"localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom"})",
       "invalid type: null, expected a string"},
      {"inputDevice of the wrong type",
       R"({"engine":"local","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","inputDevice":3,"autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom"})",
       "invalid type: integer `3`, expected a string"},
      {"duplicate key",
       R"({"engine":"local","engine":"cloud","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false,"overlayPosition":"bottom"})",
       "duplicate field `engine`"},
      {"not an object", "[1,2]", "invalid type: sequence, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto result = read_settings(c.text);
    if (c.error) {
      // ASSERT leaves the whole test, because asking a successful result for its error makes no
      // sense; the EXPECT checks let the remaining cases run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    }
  }
  // The loop only proves that the reordered text is accepted. These checks prove that each value
  // reached its own member rather than the one its position would suggest.
  auto reordered = *read_settings(all_keys_reordered);
  EXPECT_EQ(reordered.engine, "cloud");
  EXPECT_EQ(reordered.input_device, "USB Mic");
  EXPECT_FALSE(reordered.auto_inject);
  EXPECT_EQ(reordered.overlay_position, "top");
}

// GoogleTest builds a new fixture for each test, so rows never carry over from one to the next.
// The database is declared after its directory and is therefore destroyed before it.
class SettingsStore : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so no test works on a
  // database that did not open.
  void SetUp() override { ASSERT_TRUE(db.init(dir.path())); }
  // Goes round update_settings to store text that no Settings value would produce. The text is
  // bound as ?1, so the quotes in the JSON need no escaping. A failed ASSERT returns from this
  // helper only, not from the test that called it.
  void store_raw(const std::string& value) {
    auto pool = *db.pool();
    auto conn = *pool->acquire();
    ASSERT_TRUE(sql::execute(*conn, "INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', ?1)", value));
  }
  // count(*) without grouping yields one row even for an empty table, so the step must succeed.
  // ASSERT cannot be used here, since it needs a function returning void.
  std::int64_t row_count() {
    auto pool = *db.pool();
    auto conn = *pool->acquire();
    auto stmt = *conn->prepare("SELECT count(*) FROM settings");
    EXPECT_TRUE(*stmt.step());
    return stmt.integer(0);
  }
  testing::TempDir dir;
  Db db;
};

TEST_F(SettingsStore, EmptyDatabaseYieldsDefaultsAndWritesNothing) {
  EXPECT_EQ(*get_settings(db), Settings{});
  // Reading must not save the defaults as a side effect: the table is still empty after
  // get_settings.
  EXPECT_EQ(row_count(), 0);
}

TEST_F(SettingsStore, StoredRecordsThatCannotBeReadYieldAllDefaults) {
  // Four ways to be unreadable: no JSON, JSON of the wrong shape, a record with one key, and a
  // record lacking only overlayPosition. The last two say "cloud", yet the result must have the
  // default "local": a record is taken whole or not at all.
  for (const char* stored : {"not json", "[]", R"({"engine":"cloud"})",
                             R"({"engine":"cloud","localModel":"m","cloudLanguage":"auto","hotkeyMode":"ptt","hotkeyBinding":"Alt+Space","autoInject":true,"playSounds":false,"launchAtLogin":false})"}) {
    store_raw(stored);
    EXPECT_EQ(*get_settings(db), Settings{}) << stored;
  }
}

TEST_F(SettingsStore, MissingInputDeviceKeepsTheOtherMembers) {
  // Leaves out inputDevice, which reads as no device, and adds an unknown key, which is ignored.
  // Neither may throw the record back to defaults, hence the values that differ from them.
  store_raw(R"({"engine":"cloud","localModel":"m","cloudLanguage":"fr","hotkeyMode":"toggle","hotkeyBinding":"F5","autoInject":false,"playSounds":true,"launchAtLogin":true,"overlayPosition":"top","extra":1})");
  auto s = *get_settings(db);
  EXPECT_EQ(s.engine, "cloud");
  EXPECT_EQ(s.cloud_language, "fr");
  EXPECT_EQ(s.input_device, std::nullopt);
  EXPECT_TRUE(s.launch_at_login);
}

TEST_F(SettingsStore, RecordsWrittenBeforeFastModeAndLiveTextExistedKeepTheirMembers) {
  // Lacks fastShortDictations, insertMethod, pasteShortcut and showLiveText. Each must take its
  // own default while the stored members stay; showLiveText comes out true, so a missing boolean
  // is not simply false.
  store_raw(R"({"engine":"cloud","localModel":"m","cloudLanguage":"fr","hotkeyMode":"toggle","hotkeyBinding":"F5","inputDevice":"USB Mic","autoInject":false,"playSounds":true,"launchAtLogin":true,"overlayPosition":"top"})");
  auto s = *get_settings(db);
  EXPECT_EQ(s.engine, "cloud");
  EXPECT_EQ(s.input_device, "USB Mic");
  EXPECT_EQ(s.overlay_position, "top");
  EXPECT_FALSE(s.fast_short_dictations);
  EXPECT_EQ(s.insert_method, "auto") << "records from before the choice insert as they always did";
  EXPECT_EQ(s.paste_shortcut, "ctrl-v");
  EXPECT_TRUE(s.show_live_text);
}

TEST_F(SettingsStore, UpdateThenGetRoundTripsExactly) {
  Settings s;
  // The engine name is free text to the store, unlike insertMethod, which the reader checks
  // against a fixed list.
  s.engine = "whatever-engine";
  s.insert_method = "paste";
  s.paste_shortcut = "ctrl-shift-v";
  s.fast_short_dictations = true;
  s.show_live_text = false;
  s.input_device = "";
  // Contains both kinds of quote and an SQL statement, so it comes back intact only if it is
  // escaped in the JSON and treated as data by the database.
  s.hotkey_binding = "Ctrl+'\"; DROP TABLE settings; --";
  auto stored = update_settings(db, s);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, s);
  EXPECT_EQ(*get_settings(db), s);
  s.engine = "local";
  ASSERT_TRUE(update_settings(db, s));
  EXPECT_EQ(*get_settings(db), s);
  // The second update replaced the record instead of adding another.
  EXPECT_EQ(row_count(), 1);
}

TEST(Database, FirstStartCreatesDirectoryAndSchemaSecondKeepsRows) {
  testing::TempDir dir;
  // None of these nested directories exists yet; init has to create them.
  auto config = dir / "nested/config/dev.murmurly.app";
  {
    Db db;
    // Before init there is no pool, and asking for one gives an error.
    ASSERT_FALSE(db.pool());
    EXPECT_EQ(db.pool().error(), "database not initialized");
    ASSERT_TRUE(db.init(config));
    // "cloud" is not the default engine, so finding it after the second init proves that the row
    // was kept. The inner block destroys the first Db before the second opens the same file.
    ASSERT_TRUE(update_settings(db, Settings{.engine = "cloud", .input_device = {}}));
  }
  ASSERT_TRUE(std::filesystem::exists(config / "murmurly.sqlite"));
  Db again;
  ASSERT_TRUE(again.init(config));
  EXPECT_EQ(get_settings(again)->engine, "cloud");
  auto conn = *(*again.pool())->acquire();
  // Leaves out SQLite's internal objects, such as the indexes it makes for keys, and sorts by name
  // so the list can be compared whole. A new table or index in the schema must be added to the
  // expected names.
  auto stmt = *conn->prepare("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  while (*stmt.step()) names.push_back(stmt.text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"dictionary", "history", "history_totals", "idx_dict_spoken",
                                             "idx_history_created_at", "idx_history_dictations", "settings"}));
}

TEST(Database, MissingColumnSurfacesSqliteErrorText) {
  testing::TempDir dir;
  {
    // Prepares a history table without word_count in the file that init will open, and closes the
    // connection at the end of the block. init then succeeds and leaves the table without the
    // column.
    auto conn = *sql::Connection::open(dir / "murmurly.sqlite", {});
    ASSERT_TRUE(conn->execute("CREATE TABLE history (id TEXT PRIMARY KEY, text TEXT NOT NULL, created_at TEXT NOT NULL)"));
  }
  Db db;
  ASSERT_TRUE(db.init(dir.path()));
  auto conn = *(*db.pool())->acquire();
  // SQLite resolves column names while preparing, so the error appears here, before any step, and
  // must arrive without added words.
  auto stmt = conn->prepare("SELECT word_count FROM history");
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error(), "no such column: word_count");
}

TEST(Pool, WaitersTimeOutWithThePoolsText) {
  testing::TempDir dir;
  sql::PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(50);
  auto pool = *sql::Pool::open(dir / "db.sqlite", options);
  // Keeps the only connection until the test ends, so the next acquire has nothing to wait for and
  // gives up after 50 ms.
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  auto second = pool->acquire();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "pool timed out while waiting for an open connection");
}

TEST(Pool, NeverOpensMoreThanItsLimit) {
  testing::TempDir dir;
  auto pool = *sql::Pool::open(dir / "db.sqlite");
  std::vector<std::thread> threads;
  // The highest number of open connections seen by any thread.
  std::atomic<std::size_t> most = 0;
  for (int t = 0; t < 16; ++t) threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn);
      std::size_t now = pool->open_connections();
      std::size_t seen = most.load();
      // Raises the maximum without a lock. With now 3 and most 2 the exchange stores 3; if another
      // thread stored 4 first, the exchange fails, loads 4 into seen, and the loop ends because 3
      // is not larger.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
    }
  });
  for (auto& t : threads) t.join();
  // Sixteen threads compete under the default options, whose limit is 4. Fewer is fine, since
  // connections may be reused quickly enough.
  EXPECT_LE(most.load(), 4u);
}

}  // namespace
}  // namespace murmurly
