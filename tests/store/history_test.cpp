// Dictation history: rows in and out unchanged, the list's limits and order,
// and the statistics arithmetic and seven-day window.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "common/clock.h"
#include "fixtures/temp_dir.h"
#include "store/db.h"
#include "store/history.h"
#include "frozen_sqlite_now.h"
#include "store_harness.h"

namespace murmurly {
namespace {

using namespace std::chrono;
using testing::StoreHarness;

// A plain dictation: no source file, so it counts in the statistics. The defaults, one word and
// one second, serve the tests that care only about ids, times or order.
HistoryEntry row(std::string id, std::string created_at, std::int64_t words = 1, std::int64_t duration_ms = 1000) {
  return {.id = std::move(id),
          .text = "text",
          .engine = "local",
          .model = std::nullopt,
          .language = std::nullopt,
          .duration_ms = duration_ms,
          .word_count = words,
          .created_at = std::move(created_at),
          .injected = false,
          .source_file = std::nullopt};
}

sys_seconds at_utc(year_month_day date, hours h) { return sys_days{date} + h; }

// Seconds come from whole-number division, which drops the fraction towards zero: 59'999 ms is 59
// s and -4'000 ms is -4 s. The rate is then worked out from those whole seconds and rounded to one
// decimal, and is zero when there are no positive seconds to divide by.
TEST(HistorySummary, ExamplesOfTheArithmetic) {
  struct Case {
    std::int64_t words;
    std::int64_t duration_ms;
    std::int64_t seconds;
    double per_minute;
  };
  const Case cases[] = {
      {100, 59'999, 59, 101.7},  // 100 / (59 / 60) = 101.69...: the last part-second is dropped
      {10, 999, 0, 0.0},         // under a second of speech
      {3, 120'000, 120, 1.5},
      {1, 240'000, 240, 0.3},    // 0.25 exactly: halves round away from zero
      {0, 60'000, 60, 0.0},
      {5, -4'000, -4, 0.0},      // a negative duration from a foreign row is not a rate
  };
  for (const auto& c : cases) {
    // A new store for each case, so the totals are those of its single row.
    StoreHarness h;
    ASSERT_TRUE(insert_history(h.pool(), row("r", "2020-01-01T00:00:00+00:00", c.words, c.duration_ms)));
    auto summary = history_summary(h.pool());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->total_transcriptions, 1);
    EXPECT_EQ(summary->total_words, c.words);
    EXPECT_EQ(summary->total_speaking_seconds, c.seconds) << c.duration_ms;
    // Doubles are compared exactly, which holds only because the rate arrives already rounded to
    // one decimal.
    EXPECT_EQ(summary->words_per_minute, c.per_minute) << c.words << " words over " << c.duration_ms << " ms";
  }
}

TEST(HistorySummary, EmptyHistoryAsThePageReceivesIt) {
  StoreHarness h;
  auto summary = h.call("summary");
  ASSERT_TRUE(summary) << summary.error();
  // With no rows the sums are 0 and not null, the rate keeps its decimal point, the list of days
  // is empty and not seven zeros, and only the last time is null.
  EXPECT_EQ(json::dump(*summary),
            R"({"totalTranscriptions":0,"totalWords":0,"totalSpeakingSeconds":0,"wordsPerMinute":0.0,)"
            R"("lastSevenDays":[],"lastTranscribedAt":null})");
  EXPECT_EQ(json::dump(*h.call("list_history")), "[]");
}

TEST(HistorySummary, SevenDayWindowStartsAtMidnightOfTheCutoffDate) {
  // Asked at 12:00 UTC on 14 March: the cutoff is 7 March 12:00, but the whole
  // of 7 March counts and nothing of 6 March does.
  testing::FrozenSqliteNow frozen(at_utc(2025y / March / 14, 12h));
  // Declared after the frozen clock on purpose: its connections have to open while the clock is
  // registered, and locals are destroyed in reverse, so the database closes before the clock goes.
  StoreHarness h;
  // The first row has by far the most words, so if it slipped into the window the day figures
  // would show it at once. It still belongs in the all-time totals.
  const HistoryEntry rows[] = {
      row("day-before-cutoff", "2025-03-06T23:59:00+00:00", 1000, 60'000),
      row("cutoff-midnight", "2025-03-07T00:00:00+00:00", 2, 30'000),
      row("cutoff-morning", "2025-03-07T08:00:00+00:00", 3, 30'000),
      row("mid-week", "2025-03-10T17:30:00.250+00:00", 4, 1'000),
      row("today", "2025-03-14T11:59:59.999999+00:00", 5, 500),
  };
  for (const auto& r : rows) ASSERT_TRUE(insert_history(h.pool(), r));

  auto summary = h.call("summary");
  ASSERT_TRUE(summary) << summary.error();
  // The totals cover all five rows: 1014 words and 121'500 ms, cut to 121 s, and 1014 * 60 / 121
  // gives 502.8. The window groups the two rows of 7 March into 2 + 3 = 5 words, runs from the
  // oldest day to the newest and leaves out days without rows.
  EXPECT_EQ(json::dump(*summary),
            R"({"totalTranscriptions":5,"totalWords":1014,"totalSpeakingSeconds":121,"wordsPerMinute":502.8,)"
            R"("lastSevenDays":[{"day":"2025-03-07","count":2,"words":5},{"day":"2025-03-10","count":1,"words":4},)"
            R"({"day":"2025-03-14","count":1,"words":5}],"lastTranscribedAt":"2025-03-14T11:59:59.999999+00:00"})");
}

// The totals the summary reports, added up from the rows themselves.
std::string totals_of_the_rows(sql::Pool& pool) {
  auto conn = pool.acquire();
  // Errors are returned as text, so the comparison in the calling test fails and prints the
  // reason.
  if (!conn) return conn.error();
  // Durations are summed first and divided once, as the summary does. COALESCE gives 0 for an
  // empty table, where SUM is null. There is no condition on the source file, so this matches the
  // summary only while the history holds no transcribed files.
  auto stmt = (*conn)->prepare(
      "SELECT COUNT(*), COALESCE(SUM(word_count), 0), COALESCE(SUM(duration_ms), 0) / 1000 FROM history");
  if (!stmt || !stmt->step()) return "no totals";
  return fmt::format("{} rows, {} words, {} s", stmt->integer(0), stmt->integer(1), stmt->integer(2));
}

// Uses the same format as totals_of_the_rows, so the two can be compared as strings and a mismatch
// prints both sets of figures.
std::string totals_of_the_summary(sql::Pool& pool) {
  auto summary = history_summary(pool);
  if (!summary) return summary.error();
  return fmt::format("{} rows, {} words, {} s", summary->total_transcriptions, summary->total_words,
                     summary->total_speaking_seconds);
}

TEST(HistorySummary, TotalsFollowEveryWriteToTheHistory) {
  StoreHarness h;
  struct Step {
    const char* what;
    // The steps return void because ASSERT needs that. A failed ASSERT leaves only the step, and
    // the loop goes on to compare the totals.
    std::function<void()> run;
  };
  // The steps build on each other and their order matters: the edit needs row a, and the rolled
  // back write needs row x from the step before it. Writes made in plain SQL bypass
  // insert_history, so the totals have to be kept by the database itself.
  const Step steps[] = {
      {"dictations", [&] {
         // The three durations add up to 63'733 ms, or 63 s. Cutting each to whole seconds first
         // would give 1 + 61 + 0 = 62, so the totals have to be kept in milliseconds.
         ASSERT_TRUE(insert_history(h.pool(), row("a", "2025-01-01T00:00:00+00:00", 3, 1'500)));
         ASSERT_TRUE(insert_history(h.pool(), row("b", "2025-01-02T00:00:00+00:00", 40, 61'234)));
         ASSERT_TRUE(insert_history(h.pool(), row("c", "2025-01-03T00:00:00+00:00", 7, 999)));
       }},
      {"a duplicate id refused", [&] { ASSERT_FALSE(insert_history(h.pool(), row("a", "2025-01-04T00:00:00+00:00", 9))); }},
      {"one deleted", [&] { ASSERT_TRUE(h.call("delete_history_entry", R"({"id":"b"})")); }},
      {"an unknown one deleted", [&] { ASSERT_TRUE(h.call("delete_history_entry", R"({"id":"zzz"})")); }},
      {"another program's edit", [&] { h.exec("UPDATE history SET word_count = 11, duration_ms = 5000 WHERE id = 'a'"); }},
      {"another program's rows",
       [&] {
         // Row y has no words and no duration, yet it still adds one to the number of rows.
         h.exec("INSERT INTO history (id, text, engine, duration_ms, word_count, created_at) "
                "VALUES ('x', 't', 'cloud', 2500, 2, '2025-02-01T00:00:00+00:00'), "
                "('y', 't', 'cloud', 0, 0, '2025-02-02T00:00:00+00:00')");
       }},
      {"a rolled back write",
       [&] { h.exec("BEGIN; DELETE FROM history WHERE id = 'x'; INSERT INTO history (id, text, engine, created_at) "
                    "VALUES ('r', 't', 'local', 'now'); ROLLBACK"); }},
      {"cleared", [&] { ASSERT_TRUE(h.call("clear_history")); }},
      {"a dictation after clearing",
       [&] { ASSERT_TRUE(insert_history(h.pool(), row("d", "2025-03-01T00:00:00+00:00", 5, 2'000))); }},
  };
  for (const auto& step : steps) {
    step.run();
    // Compared after every step, so the message names the first write that put the totals wrong.
    EXPECT_EQ(totals_of_the_summary(h.pool()), totals_of_the_rows(h.pool())) << "after " << step.what;
  }
  // A fixed figure as well, since the two sums could agree and both be wrong: after clearing, only
  // row d is left.
  EXPECT_EQ(totals_of_the_summary(h.pool()), "1 rows, 5 words, 2 s");
}

// A database as an earlier version wrote it: its settings and history tables
// (no file column), then `more` SQL of the test's own.
void write_earlier_database(const testing::TempDir& dir, const std::string& more) {
  // Opens the file through the pool and not through Db, whose init would upgrade it at once. The
  // pool and the connection are released on return, before the test opens the database properly.
  auto pool = sql::Pool::open(dir / kDatabaseFileName);
  ASSERT_TRUE(pool) << pool.error();
  auto conn = (*pool)->acquire();
  ASSERT_TRUE(conn);
  // The extra SQL is joined to the end of the same script, so it can rely on both tables being
  // there.
  ASSERT_TRUE((*conn)->execute(
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE history (id TEXT PRIMARY KEY, text TEXT NOT NULL, engine TEXT NOT NULL, model TEXT, "
      "language TEXT, duration_ms INTEGER NOT NULL DEFAULT 0, word_count INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL, injected INTEGER NOT NULL DEFAULT 0);" +
      more));
}

TEST(HistorySummary, DatabaseOfAnEarlierVersionUpgradesOnOpen) {
  testing::TempDir dir;
  // The history as an earlier version left it: rows, and no totals beside them.
  ASSERT_NO_FATAL_FAILURE(write_earlier_database(dir,
        "CREATE INDEX idx_history_created_at ON history(created_at DESC);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO history (id, text, engine, duration_ms, word_count, created_at) "
        "SELECT 'old-' || i, 'text', 'local', 1000 + i, 1 + i % 40, "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-01-01', '+' || i || ' hours') FROM n"));
  // The words are 1 + i % 40 for i from 1 to 500: 500 ones, twelve full cycles of 780, and 1 to 20
  // adding up to 210, which makes 10070. The durations are 500'000 ms plus 125'250 ms, cut to 625
  // s.
  const std::string expected = "500 rows, 10070 words, 625 s";

  Db db;
  ASSERT_TRUE(db.init(dir.path()));
  auto pool = *db.pool();
  // The upgrade must leave the rows themselves alone, so they are counted separately from the
  // totals.
  EXPECT_EQ(totals_of_the_rows(*pool), expected);
  EXPECT_EQ(totals_of_the_summary(*pool), expected);
  // The newest row lies 500 hours after 1 January, which is 20 days and 20 hours.
  EXPECT_EQ(history_summary(*pool)->last_transcribed_at, "2024-01-21T20:00:00+00:00");

  // Opened again (by a second process, or the next start): counted once.
  Db again;
  // The first Db is still open here. Counting the rows into existing totals a second time would
  // give 1000 rows.
  ASSERT_TRUE(again.init(dir.path()));
  EXPECT_EQ(totals_of_the_summary(**again.pool()), expected);

  // Should the totals' row go missing, the rows are added up, and the next
  // open puts it back.
  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  // From here on the totals have no row to update, so the insert that follows cannot be recorded
  // there.
  ASSERT_TRUE((*conn)->execute("DELETE FROM history_totals"));
  ASSERT_TRUE(insert_history(*pool, row("new", "2025-01-01T00:00:00+00:00", 50, 10'000)));
  // One row, 50 words and 10 s more than before: 625'250 + 10'000 ms is cut to 635 s.
  EXPECT_EQ(totals_of_the_summary(*pool), "501 rows, 10120 words, 635 s");
  Db reopened;
  ASSERT_TRUE(reopened.init(dir.path()));
  // The reopened database has its totals back, counted with the new row in them. Taking that row
  // out again must bring the figures down to the original 500 rows.
  ASSERT_TRUE((*conn)->execute("DELETE FROM history WHERE id = 'new'"));
  EXPECT_EQ(totals_of_the_summary(*pool), expected);

  // A database that could not be given the table at all (a history table of
  // another shape, a read-only file) is summed from its rows as well.
  ASSERT_TRUE((*conn)->execute("DROP TABLE history_totals"));
  EXPECT_EQ(totals_of_the_summary(*pool), expected);
}

// Differs from row() only in having a source file, so that field alone decides whether an entry
// counts in the statistics.
HistoryEntry file_row(std::string id, std::string created_at, std::int64_t words, std::int64_t duration_ms) {
  HistoryEntry entry = row(std::move(id), std::move(created_at), words, duration_ms);
  entry.source_file = "/home/me/meeting.m4a";
  return entry;
}

// The statistics are the user's own speaking: a transcribed recording (other
// people's speech, often) is in the history but in none of the figures.
TEST(HistorySummary, TranscribedFilesAreInNoneOfTheFigures) {
  // Pins the seven-day window, so both days used here stay inside it whenever the test runs. It
  // must come before the harness, whose connections take their clock from it.
  testing::FrozenSqliteNow frozen(at_utc(2025y / March / 14, 12h));
  StoreHarness h;
  // Older than the file's row, so the last time in the summary would move if the file were
  // counted.
  ASSERT_TRUE(insert_history(h.pool(), row("dictation", "2025-03-13T10:00:00+00:00", 10, 60'000)));
  const std::string dictation_only =
      R"({"totalTranscriptions":1,"totalWords":10,"totalSpeakingSeconds":60,"wordsPerMinute":10.0,)"
      R"("lastSevenDays":[{"day":"2025-03-13","count":1,"words":10}],)"
      R"("lastTranscribedAt":"2025-03-13T10:00:00+00:00"})";
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // Insert, update and delete each have to leave the file out. A delete that forgot to would take
  // 20000 words away from a total that holds 10.
  const Step steps[] = {
      {"a file transcribed after the dictation",
       [&] { ASSERT_TRUE(insert_history(h.pool(), file_row("file", "2025-03-14T09:00:00+00:00", 9000, 3'600'000))); }},
      {"another program's edit of the file's row",
       [&] { h.exec("UPDATE history SET word_count = 20000, duration_ms = 7200000 WHERE id = 'file'"); }},
      {"the file's row deleted", [&] { ASSERT_TRUE(h.call("delete_history_entry", R"({"id":"file"})")); }},
  };
  for (const auto& step : steps) {
    step.run();
    auto summary = h.call("summary");
    ASSERT_TRUE(summary) << summary.error();
    // One expected text serves all the steps, and it covers the days and the last time as well as
    // the totals.
    EXPECT_EQ(json::dump(*summary), dictation_only) << "after " << step.what;
  }
  // The history itself lists both, the file's with its name.
  ASSERT_TRUE(insert_history(h.pool(), file_row("file", "2025-03-14T09:00:00+00:00", 9000, 3'600'000)));
  auto listed = list_history(h.pool(), std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The newest comes first, so the file of 14 March precedes the dictation of 13 March.
  EXPECT_EQ((*listed)[0].source_file, "/home/me/meeting.m4a");
  EXPECT_EQ((*listed)[1].source_file, std::nullopt);
  // A row turned into a dictation by another program is counted from then on.
  h.exec("UPDATE history SET source_file = NULL WHERE id = 'file'");
  // That UPDATE touches neither the words nor the duration, so the totals have to react to the
  // source file changing: 10 + 9000 words and 60 + 3600 s.
  EXPECT_EQ(totals_of_the_summary(h.pool()), "2 rows, 9010 words, 3660 s");
}

// A database whose totals counted every row (before files could be
// transcribed): the rows gain the file column, and the totals are counted
// again by triggers that leave files out.
TEST(HistorySummary, DatabaseThatCountedEveryRowUpgradesOnOpen) {
  testing::TempDir dir;
  // The order of the script matters: the totals start at zero and the triggers exist before the
  // two rows go in, so the old triggers count them, giving 2 rows, 8 words and 6'000 ms.
  ASSERT_NO_FATAL_FAILURE(write_earlier_database(dir,
        "CREATE TABLE history_totals (id INTEGER PRIMARY KEY CHECK (id = 1), "
        "row_count INTEGER NOT NULL, word_count INTEGER NOT NULL, duration_ms INTEGER NOT NULL);"
        "INSERT INTO history_totals VALUES (1, 0, 0, 0);"
        "CREATE TRIGGER history_totals_insert AFTER INSERT ON history BEGIN "
        "UPDATE history_totals SET row_count = row_count + 1, word_count = word_count + NEW.word_count, "
        "duration_ms = duration_ms + NEW.duration_ms; END;"
        "CREATE TRIGGER history_totals_delete AFTER DELETE ON history BEGIN "
        "UPDATE history_totals SET row_count = row_count - 1, word_count = word_count - OLD.word_count, "
        "duration_ms = duration_ms - OLD.duration_ms; END;"
        "INSERT INTO history (id, text, engine, duration_ms, word_count, created_at) VALUES "
        "('a', 't', 'local', 2000, 3, '2024-01-01T00:00:00+00:00'), "
        "('b', 't', 'local', 4000, 5, '2024-01-02T00:00:00+00:00')"));
  Db db;
  ASSERT_TRUE(db.init(dir.path()));
  auto pool = *db.pool();
  // The same figures as before the upgrade. Adding the rows to the old totals instead of starting
  // again would give 4 rows and 16 words.
  EXPECT_EQ(totals_of_the_summary(*pool), "2 rows, 8 words, 6 s");
  ASSERT_TRUE(insert_history(*pool, file_row("f", "2024-01-03T00:00:00+00:00", 700, 600'000)));
  // With the old insert trigger still in place this would be 3 rows, 708 words and 606 s.
  EXPECT_EQ(totals_of_the_summary(*pool), "2 rows, 8 words, 6 s");
  auto listed = list_history(*pool, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].source_file, "/home/me/meeting.m4a");
  // Index 2 is the oldest row, a, written before the column existed: it reads as having no file,
  // and its other values have not shifted.
  EXPECT_EQ((*listed)[2].source_file, std::nullopt);
  EXPECT_EQ((*listed)[2].word_count, 3);

  // Opened again: the column is not added twice, and nothing is counted twice.
  Db again;
  ASSERT_TRUE(again.init(dir.path()));
  EXPECT_EQ(totals_of_the_summary(**again.pool()), "2 rows, 8 words, 6 s");
}

// A missing or null limit means 200; any other number is brought into the range 1 to 1000, so 0
// and -7 give one row and 5000 gives 1000. The table holds 1001 rows, one more than the most a
// call returns, so the upper limit can be seen to work.
TEST(HistoryList, LimitIsDefaultedAndClamped) {
  StoreHarness h;
  // 1001 rows, one minute apart; row-1001 is the newest.
  h.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO history (id, text, engine, duration_ms, word_count, created_at) "
      "SELECT printf('row-%04d', i), 'text', 'local', 1000, 1, "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-01-01', '+' || i || ' minutes') FROM n");
  struct Case {
    const char* args;
    std::size_t rows;
  };
  const Case cases[] = {
      {"{}", 200}, {R"({"limit":null})", 200}, {R"({"limit":0})", 1},       {R"({"limit":-7})", 1},
      {R"({"limit":1})", 1}, {R"({"limit":37})", 37}, {R"({"limit":1000})", 1000}, {R"({"limit":5000})", 1000},
  };
  for (const auto& c : cases) {
    auto listed = h.call("list_history", c.args);
    ASSERT_TRUE(listed) << c.args << ": " << listed.error();
    ASSERT_EQ(listed->size(), c.rows) << c.args;
    // The limit drops the oldest rows: even a list of one holds the newest.
    EXPECT_EQ((*listed)[0]["id"], "row-1001") << c.args;
    for (std::size_t i = 1; i < listed->size(); ++i) {
      // Compared as text, which follows time here because every row has the same format and width.
      // No two rows share a minute, so the order must be strict.
      ASSERT_GT((*listed)[i - 1]["createdAt"].get<std::string>(), (*listed)[i]["createdAt"].get<std::string>());
    }
  }
  auto wrong = h.call("list_history", R"({"limit":"10"})");
  ASSERT_FALSE(wrong);
  // A number written as a string is refused, not converted and not replaced by the default.
  EXPECT_EQ(wrong.error(), R"(invalid args `limit` for command `list_history`: invalid type: string "10", expected i64)");
}

TEST(HistoryList, RowsComeBackAsStoredInTheDocumentedKeyOrder) {
  StoreHarness h;
  HistoryEntry full{.id = "a",
                    .text = "Hello, world",
                    .engine = "cloud",
                    .model = "whisper-1",
                    .language = "en",
                    .duration_ms = 1234,
                    .word_count = 2,
                    .created_at = "2025-03-14T09:26:53.589793+00:00",
                    .injected = true,
                    .source_file = std::nullopt};
  ASSERT_TRUE(insert_history(h.pool(), full));
  ASSERT_TRUE(insert_history(h.pool(), row("b", "2025-03-13T00:00:00+00:00")));
  auto listed = list_history(h.pool(), std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Whole entries are compared, so every field of the filled-in one makes the round trip, the
  // microseconds of its time included. The second row does the same for the empty optional fields.
  EXPECT_EQ((*listed)[0], full);
  EXPECT_EQ((*listed)[1], row("b", "2025-03-13T00:00:00+00:00"));
  // The keys come in a fixed order, and empty optional fields are written as null and not left
  // out.
  EXPECT_EQ(json::dump(to_json(*listed)),
            R"([{"id":"a","text":"Hello, world","engine":"cloud","model":"whisper-1","language":"en",)"
            R"("durationMs":1234,"wordCount":2,"createdAt":"2025-03-14T09:26:53.589793+00:00","injected":true,)"
            R"("sourceFile":null},)"
            R"({"id":"b","text":"text","engine":"local","model":null,"language":null,"durationMs":1000,)"
            R"("wordCount":1,"createdAt":"2025-03-13T00:00:00+00:00","injected":false,"sourceFile":null}])");

  // Another program may have stored any non-zero flag.
  h.exec("UPDATE history SET injected = 7 WHERE id = 'b'");
  // Row b is the older of the two, hence index 1.
  EXPECT_TRUE((*list_history(h.pool(), std::nullopt))[1].injected);
}

TEST(HistoryEntries, CopyDeleteAndClear) {
  StoreHarness h;
  HistoryEntry draft;
  // The no-break space separates words and the blanks at the ends add none, so this counts as two
  // words.
  draft.text = "  hello\u00A0world \n";
  draft.engine = "local";
  draft.model = "ggml-base.en";
  draft.duration_ms = 900;
  // Fills in the id and the word count from the draft; nothing is stored until the insert below.
  auto entry = new_history_entry(draft);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->word_count, 2);
  EXPECT_EQ(entry->id.size(), 36u);
  EXPECT_EQ(entry->model, "ggml-base.en");
  ASSERT_TRUE(insert_history(h.pool(), *entry));
  auto again = insert_history(h.pool(), *entry);
  ASSERT_FALSE(again);
  // SQLite's own message is passed on unchanged.
  EXPECT_EQ(again.error(), "UNIQUE constraint failed: history.id");

  const std::string id_args = json::dump(Json{{"id", entry->id}});
  // The text comes back exactly as dictated, with its blanks and line break.
  EXPECT_EQ(*h.call("copy_history_entry", id_args), Json(draft.text));
  EXPECT_EQ(*h.call("delete_history_entry", id_args), Json(nullptr));
  auto copied = h.call("copy_history_entry", id_args);
  ASSERT_FALSE(copied);
  // Copying needs the entry and fails without it, while deleting the same unknown id below
  // succeeds.
  EXPECT_EQ(copied.error(), "entry not found");
  EXPECT_EQ(*h.call("delete_history_entry", id_args), Json(nullptr)) << "deleting an unknown id succeeds";

  // All three rows share one time: only the id has to be unique.
  for (const char* id : {"x", "y", "z"}) ASSERT_TRUE(insert_history(h.pool(), row(id, "2025-01-01T00:00:00+00:00")));
  EXPECT_EQ(*h.call("clear_history"), Json(nullptr));
  EXPECT_TRUE(list_history(h.pool(), std::nullopt)->empty());
  // The summary is checked too, since clearing must reset the totals along with the rows.
  EXPECT_EQ(history_summary(h.pool())->total_transcriptions, 0);
}

TEST(HistoryEntries, HostileTextsAreStoredAndReturnedUnchanged) {
  StoreHarness h;
  // The explicit length of 11 keeps the zero byte inside the third text and the one at its end;
  // taken as a plain C string it would stop after three letters.
  const std::string nasty[] = {
      "'; DROP TABLE history; --",
      "\" OR 1=1; DELETE FROM dictionary WHERE ''='",
      std::string("nul\0inside\0", 11),
      "?1 ?2 :name @x $y",
      "Robert'); INSERT INTO history VALUES ('x','x','x',NULL,NULL,0,0,'x',0); --",
  };
  for (const auto& s : nasty) {
    // The same text fills every text field but the time and the file, and serves as the key for
    // copying and deleting below.
    HistoryEntry e{.id = s, .text = s, .engine = s, .model = s, .language = s, .created_at = "2025-01-01T00:00:00+00:00",
                   .source_file = std::nullopt};
    ASSERT_TRUE(insert_history(h.pool(), e));
    auto stored = list_history(h.pool(), 1);
    ASSERT_TRUE(stored);
    // Each round removes its row again, so a single row also means the earlier texts were matched
    // exactly by their deletes. The limit of 1 alone could hide a leftover, which the check after
    // the loop would catch.
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0], e);
    EXPECT_EQ(*copy_history_entry(h.pool(), s), s);
    ASSERT_TRUE(delete_history_entry(h.pool(), s));
    EXPECT_EQ(copy_history_entry(h.pool(), s).error(), "entry not found");
  }
  EXPECT_TRUE(list_history(h.pool(), std::nullopt)->empty());
}

TEST(HistoryCommands, FailWhileTheDatabaseIsNotOpen) {
  testing::TempDir dir;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  // Goes through the command table, so new commands are covered too. The shared arguments hold an
  // id and a limit; a command that requires more would fail on that instead, and needs it added
  // here.
  for (const auto& command : history_commands()) {
    auto result = command.run(app, *json::parse(R"({"id":"x","limit":3})"));
    ASSERT_FALSE(result) << command.name;
    EXPECT_EQ(result.error(), "database not initialized") << command.name;
  }
}

}  // namespace
}  // namespace murmurly
