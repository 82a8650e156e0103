#pragma once
// One row per finished dictation or transcribed file, and the usage
// statistics of the dictations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "store/sqlite.h"

namespace murmurly {

struct HistoryEntry {
  std::string id;
  std::string text;
  std::string engine;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::int64_t duration_ms = 0;
  std::int64_t word_count = 0;
  std::string created_at;
  bool injected = false;
  // The file a transcription came from (its path); none for a dictation.
  // The statistics count dictations only.
  std::optional<std::string> source_file;

  bool operator==(const HistoryEntry&) const = default;
};

struct DailyCount {
  std::string day;  // UTC date, YYYY-MM-DD
  std::int64_t count = 0;
  std::int64_t words = 0;

  bool operator==(const DailyCount&) const = default;
};

struct StatsSummary {
  std::int64_t total_transcriptions = 0;
  std::int64_t total_words = 0;
  std::int64_t total_speaking_seconds = 0;
  double words_per_minute = 0.0;
  std::vector<DailyCount> last_seven_days;  // oldest day first
  std::optional<std::string> last_transcribed_at;
};

template <>
struct JsonCodec<HistoryEntry> {
  static Json write(const HistoryEntry& entry);
};
template <>
struct JsonCodec<DailyCount> {
  static Json write(const DailyCount& day);
};
template <>
struct JsonCodec<StatsSummary> {
  static Json write(const StatsSummary& summary);
};

inline constexpr std::int64_t kDefaultHistoryLimit = 200;
inline constexpr std::int64_t kMaxHistoryLimit = 1000;
inline constexpr const char* kEntryNotFound = "entry not found";

// A dictation's row ready to insert: `draft` with a fresh id, the current time
// and the word count of its text; the other members are kept.
Result<HistoryEntry> new_history_entry(HistoryEntry draft);

Status insert_history(sql::Pool& pool, const HistoryEntry& entry);

// Newest first; `limit` absent means 200, otherwise it is clamped to 1..1000.
Result<std::vector<HistoryEntry>> list_history(sql::Pool& pool, std::optional<std::int64_t> limit);
std::int64_t history_row_limit(std::optional<std::int64_t> limit);

// The entry's text, or "entry not found".
Result<std::string> copy_history_entry(sql::Pool& pool, const std::string& id);

// Succeeds whether or not the entry existed.
Status delete_history_entry(sql::Pool& pool, const std::string& id);
Status clear_history(sql::Pool& pool);

Result<StatsSummary> history_summary(sql::Pool& pool);

// Words per minute over whole seconds of speech, rounded to one decimal
// (halves away from zero); 0.0 below one second of speech.
double words_per_minute(std::int64_t words, std::int64_t duration_ms);

struct CommandSpec;
std::vector<CommandSpec> history_commands();

}  // namespace murmurly
