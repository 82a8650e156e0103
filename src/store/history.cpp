/*
 * Stores finished transcriptions as rows, lists, copies and deletes them, and derives the usage
 * statistics. A new row passes through new_history_entry, which fills in id, time and word count,
 * and then insert_history, which writes what it is given. The summary combines running totals, a
 * per-day grouping and the latest stamp, all restricted to dictations, which are the rows whose
 * source_file is NULL. Functions that take the pool borrow one connection for the length of the
 * call.
 */
#include "store/history.h"

#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "common/text.h"
#include "common/uuid.h"

namespace murmurly {

Json JsonCodec<HistoryEntry>::write(const HistoryEntry& e) {
  Json out = Json::object();
  out["id"] = e.id;
  out["text"] = e.text;
  out["engine"] = e.engine;
  out["model"] = to_json(e.model);
  out["language"] = to_json(e.language);
  out["durationMs"] = e.duration_ms;
  out["wordCount"] = e.word_count;
  out["createdAt"] = e.created_at;
  out["injected"] = e.injected;
  out["sourceFile"] = to_json(e.source_file);
  return out;
}

Json JsonCodec<DailyCount>::write(const DailyCount& d) {
  Json out = Json::object();
  out["day"] = d.day;
  out["count"] = d.count;
  out["words"] = d.words;
  return out;
}

Json JsonCodec<StatsSummary>::write(const StatsSummary& s) {
  Json out = Json::object();
  out["totalTranscriptions"] = s.total_transcriptions;
  out["totalWords"] = s.total_words;
  out["totalSpeakingSeconds"] = s.total_speaking_seconds;
  out["wordsPerMinute"] = s.words_per_minute;
  out["lastSevenDays"] = to_json(s.last_seven_days);
  out["lastTranscribedAt"] = to_json(s.last_transcribed_at);
  return out;
}

// Whatever the draft held in these three members is overwritten. insert_history computes none of
// them, so a row has to come through here first.
Result<HistoryEntry> new_history_entry(HistoryEntry draft) {
  draft.id = TRY(random_uuid());
  draft.created_at = utc_now_rfc3339();
  draft.word_count = static_cast<std::int64_t>(text::word_count(draft.text));
  return draft;
}

// Absent optionals are bound as NULL. For source_file that matters beyond storage, because the
// statistics recognise a dictation by its NULL there.
Status insert_history(sql::Pool& pool, const HistoryEntry& e) {
  auto conn = TRY(pool.acquire());
  return sql::execute(*conn,
                      "INSERT INTO history (id, text, engine, model, language, duration_ms, word_count, "
                      "created_at, injected, source_file)\n"
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                      e.id, e.text, e.engine, e.model, e.language, e.duration_ms, e.word_count, e.created_at,
                      std::int64_t{e.injected ? 1 : 0}, e.source_file);
}

std::int64_t history_row_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultHistoryLimit;
  // 0 and -5 both become 1, and 5000 becomes 1000. The lower bound matters because SQLite takes a
  // negative LIMIT as no limit at all.
  return std::clamp<std::int64_t>(*limit, 1, kMaxHistoryLimit);
}

Result<std::vector<HistoryEntry>> list_history(sql::Pool& pool, std::optional<std::int64_t> limit) {
  auto conn = TRY(pool.acquire());
  // The stamps are compared as text, so newest first holds only while they share one UTC format.
  auto stmt = TRY(conn->prepare(
      "SELECT id, text, engine, model, language, duration_ms, word_count, created_at, injected, source_file\n"
      "FROM history ORDER BY created_at DESC LIMIT ?1"));
  stmt.bind(1, history_row_limit(limit));
  std::vector<HistoryEntry> rows;
  while (TRY(stmt.step())) {
    rows.push_back({
        .id = stmt.text(0),
        .text = stmt.text(1),
        .engine = stmt.text(2),
        .model = stmt.optional_text(3),
        .language = stmt.optional_text(4),
        .duration_ms = stmt.integer(5),
        .word_count = stmt.integer(6),
        .created_at = stmt.text(7),
        .injected = stmt.integer(8) != 0,
        .source_file = stmt.optional_text(9),
    });
  }
  return rows;
}

Result<std::string> copy_history_entry(sql::Pool& pool, const std::string& id) {
  auto conn = TRY(pool.acquire());
  auto stmt = TRY(conn->prepare("SELECT text FROM history WHERE id = ?1"));
  stmt.bind(1, id);
  // No row is an error, whereas a row with an empty text succeeds with an empty string.
  if (!TRY(stmt.step())) return fail(kEntryNotFound);
  return stmt.text(0);
}

Status delete_history_entry(sql::Pool& pool, const std::string& id) {
  auto conn = TRY(pool.acquire());
  return sql::execute(*conn, "DELETE FROM history WHERE id = ?1", id);
}

// Removes the transcribed files' rows as well as the dictations.
Status clear_history(sql::Pool& pool) {
  auto conn = TRY(pool.acquire());
  return sql::execute(*conn, "DELETE FROM history");
}

double words_per_minute(std::int64_t words, std::int64_t duration_ms) {
  // Also guards the division below, since anything shorter would give zero whole seconds.
  if (duration_ms < 1000) return 0.0;
  // Whole seconds only: the fraction of the last second is ignored.
  const std::int64_t seconds = duration_ms / 1000;
  const double per_minute = static_cast<double>(words) / (static_cast<double>(seconds) / 60.0);
  // 20 words in 7900 ms count as 7 seconds, or 171.43 a minute; scaled by ten, rounded and scaled
  // back, that is 171.4.
  return std::round(per_minute * 10.0) / 10.0;
}

namespace {

// Days without a dictation produce no element, so callers must not expect a fixed length. With
// today included the window touches eight dates: on the 10th it starts with the 3rd.
Result<std::vector<DailyCount>> days_of_last_week(sql::Connection& conn) {
  // The cutoff is written with a space before the time and the stamps with a
  // "T", which sorts after it: the whole cutoff date is inside the window.
  auto stmt = TRY(conn.prepare(
      "SELECT substr(created_at, 1, 10) AS day, COUNT(*), COALESCE(SUM(word_count), 0)\n"
      "FROM history\n"
      "WHERE created_at >= datetime('now', '-7 days') AND source_file IS NULL\n"
      "GROUP BY day ORDER BY day ASC"));
  std::vector<DailyCount> days;
  while (TRY(stmt.step())) days.push_back({.day = stmt.text(0), .count = stmt.integer(1), .words = stmt.integer(2)});
  return days;
}

struct Totals {
  std::int64_t rows = 0;
  std::int64_t words = 0;
  std::int64_t duration_ms = 0;
};

// Reads by position, so both queries in history_totals must select rows, words and duration in the
// order of the members of Totals.
Totals totals_in(const sql::Statement& row) { return {row.integer(0), row.integer(1), row.integer(2)}; }

// The running totals of the dictations the database keeps beside the rows
// (see db.cpp), or the sums of the rows themselves should that table or its
// row be missing.
Result<Totals> history_totals(sql::Connection& conn) {
  // Absent where the database could not be given the totals (see db.cpp).
  if (auto kept = conn.prepare("SELECT row_count, word_count, duration_ms FROM history_totals WHERE id = 1")) {
    // A failed step and a missing row both fall through to the sum, so an error here is not
    // reported.
    if (auto found = kept->step(); found && *found) return totals_in(*kept);
  }
  // SUM over no rows is NULL, which COALESCE turns into 0.
  auto summed = TRY(conn.prepare(
      "SELECT COUNT(*), COALESCE(SUM(word_count), 0), COALESCE(SUM(duration_ms), 0)\n"
      "FROM history WHERE source_file IS NULL"));
  if (!TRY(summed.step())) return fail("no result from the history totals");
  return totals_in(summed);
}

// Alone in its statement, MAX reads one entry of the dictations' index (db.cpp).
Result<std::optional<std::string>> last_transcribed_at(sql::Connection& conn) {
  // With no dictations MAX still returns one row, holding NULL, which optional_text turns into an
  // absent value.
  auto stmt = TRY(conn.prepare("SELECT MAX(created_at) FROM history WHERE source_file IS NULL"));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return stmt.optional_text(0);
}

}  // namespace

// The helpers take the connection rather than the pool, so a summary occupies a single connection
// and cannot end up waiting for a second one while holding the first.
Result<StatsSummary> history_summary(sql::Pool& pool) {
  auto conn = TRY(pool.acquire());
  StatsSummary summary;
  const auto totals = TRY(history_totals(*conn));
  summary.total_transcriptions = totals.rows;
  summary.total_words = totals.words;
  // Cut to whole seconds, so 59999 ms shows as 59. The rate below gets the milliseconds and does
  // its own cut.
  summary.total_speaking_seconds = totals.duration_ms / 1000;
  summary.words_per_minute = words_per_minute(totals.words, totals.duration_ms);
  summary.last_seven_days = TRY(days_of_last_week(*conn));
  summary.last_transcribed_at = TRY(last_transcribed_at(*conn));
  return summary;
}

}  // namespace murmurly
