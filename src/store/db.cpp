#include "store/db.h"

#include <array>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace murmurly {

namespace {

constexpr std::array<const char*, 5> kSchema = {
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS history (id TEXT PRIMARY KEY, text TEXT NOT NULL, engine TEXT NOT NULL, "
    "model TEXT, language TEXT, duration_ms INTEGER NOT NULL DEFAULT 0, word_count INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, injected INTEGER NOT NULL DEFAULT 0, source_file TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_history_created_at ON history(created_at DESC)",
    "CREATE TABLE IF NOT EXISTS dictionary (id TEXT PRIMARY KEY, spoken TEXT NOT NULL, replacement TEXT NOT NULL, "
    "case_sensitive INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1, updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_dict_spoken ON dictionary(spoken)",
};

// Rows of transcribed files name their file; a database from before files
// could be transcribed gets the column, empty in its rows (dictations).
constexpr const char* kSourceFileColumn = "ALTER TABLE history ADD COLUMN source_file TEXT";

// The statistics (dictations only) read this index alone, not the rows: the
// seven-day window, and the newest dictation. It replaces one over every row.
constexpr const char* kWindowIndex =
    "CREATE INDEX IF NOT EXISTS idx_history_dictations ON history(created_at, word_count) "
    "WHERE source_file IS NULL;\n"
    "DROP INDEX IF EXISTS idx_history_created_words";

// The totals of the dictations in one row, kept in step by triggers inside
// every writer's own transaction (another program's too), so that the
// statistics never read every dictation ever made. Transcribed files are not
// counted: a recording of a meeting is not the user's speaking. A database
// from before (without the table, or with triggers that counted every row)
// gets the table, these triggers and totals counted afresh in one
// transaction: a dictation another process writes meanwhile is counted
// exactly once.
constexpr const char* kHistoryTotals =
    "BEGIN IMMEDIATE;\n"
    "CREATE TABLE IF NOT EXISTS history_totals (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "row_count INTEGER NOT NULL, word_count INTEGER NOT NULL, duration_ms INTEGER NOT NULL);\n"
    "DROP TRIGGER IF EXISTS history_totals_insert;\n"
    "DROP TRIGGER IF EXISTS history_totals_delete;\n"
    "DROP TRIGGER IF EXISTS history_totals_update;\n"
    "CREATE TRIGGER IF NOT EXISTS dictation_totals_insert AFTER INSERT ON history "
    "WHEN NEW.source_file IS NULL BEGIN "
    "UPDATE history_totals SET row_count = row_count + 1, word_count = word_count + NEW.word_count, "
    "duration_ms = duration_ms + NEW.duration_ms; END;\n"
    "CREATE TRIGGER IF NOT EXISTS dictation_totals_delete AFTER DELETE ON history "
    "WHEN OLD.source_file IS NULL BEGIN "
    "UPDATE history_totals SET row_count = row_count - 1, word_count = word_count - OLD.word_count, "
    "duration_ms = duration_ms - OLD.duration_ms; END;\n"
    "CREATE TRIGGER IF NOT EXISTS dictation_totals_update "
    "AFTER UPDATE OF word_count, duration_ms, source_file ON history BEGIN "
    "UPDATE history_totals SET "
    "row_count = row_count - (OLD.source_file IS NULL) + (NEW.source_file IS NULL), "
    "word_count = word_count - IIF(OLD.source_file IS NULL, OLD.word_count, 0) "
    "+ IIF(NEW.source_file IS NULL, NEW.word_count, 0), "
    "duration_ms = duration_ms - IIF(OLD.source_file IS NULL, OLD.duration_ms, 0) "
    "+ IIF(NEW.source_file IS NULL, NEW.duration_ms, 0); END;\n"
    "DELETE FROM history_totals;\n"
    "INSERT INTO history_totals (id, row_count, word_count, duration_ms)\n"
    "SELECT 1, COUNT(*), COALESCE(SUM(word_count), 0), COALESCE(SUM(duration_ms), 0) FROM history "
    "WHERE source_file IS NULL;\n"
    "COMMIT;";

// True when the totals' table, its row and its triggers are all there. Only
// reads, so that a database that needs nothing opens in a read-only folder.
Result<bool> history_totals_in_place(sql::Connection& conn) {
  auto objects = TRY(conn.prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
      "('history_totals', 'dictation_totals_insert', 'dictation_totals_delete', 'dictation_totals_update')"));
  if (!TRY(objects.step()) || objects.integer(0) != 4) return false;
  auto row = TRY(conn.prepare("SELECT 1 FROM history_totals WHERE id = 1"));
  return TRY(row.step());
}

Status add_history_totals(sql::Connection& conn) {
  if (TRY(history_totals_in_place(conn))) return {};
  auto added = conn.execute(kHistoryTotals);
  // A failed step leaves the transaction open on a connection the pool lends again.
  if (!added) (void)conn.execute("ROLLBACK");
  return added;
}

Result<bool> has_source_file_column(sql::Connection& conn) {
  auto columns = TRY(conn.prepare("SELECT COUNT(*) FROM pragma_table_info('history') WHERE name = 'source_file'"));
  return TRY(columns.step()) && columns.integer(0) > 0;
}

}  // namespace

Status migrate(sql::Pool& pool) {
  for (const char* statement : kSchema) {
    auto conn = TRY(pool.acquire());
    TRY(conn->execute(statement));
  }
  {
    auto conn = TRY(pool.acquire());
    if (!TRY(has_source_file_column(*conn))) TRY(conn->execute(kSourceFileColumn));
  }
  // Only speed-ups follow: a database they cannot be added to (a history
  // table of another shape, a read-only file) still opens as before, and the
  // statistics read the rows themselves. The next open tries again.
  auto conn = TRY(pool.acquire());
  (void)conn->execute(kWindowIndex);
  (void)add_history_totals(*conn);
  return {};
}

namespace {

// The files SQLite may keep beside a database, named after it.
constexpr std::array<const char*, 3> kCompanionSuffixes = {"-wal", "-shm", "-journal"};

// "20261218T014512Z": sorts in time order, and has no character a file
// manager or a shell treats specially.
std::string compact_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto second = floor<seconds>(when);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

bool any_exists(const std::filesystem::path& base) {
  std::error_code ec;
  if (std::filesystem::exists(base, ec)) return true;
  for (const char* suffix : kCompanionSuffixes)
    if (std::filesystem::exists(std::filesystem::path(base.string() + suffix), ec)) return true;
  return false;
}

}  // namespace

Result<std::optional<std::filesystem::path>> set_aside_damaged(const std::filesystem::path& file,
                                                               std::chrono::system_clock::time_point now) {
  const std::string stem = file.string() + ".damaged-" + compact_utc(now);
  std::filesystem::path kept = stem;
  // A second damaged file within the same second gets a number.
  for (int n = 2; any_exists(kept); ++n) kept = fmt::format("{}.{}", stem, n);
  std::error_code ec;
  std::filesystem::rename(file, kept, ec);
  // Another process starting at the same moment may have moved it first.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(fmt::format("cannot move the damaged database {} aside: {}", file.string(), ec.message()));
  if (ec) return std::nullopt;
  for (const char* suffix : kCompanionSuffixes) {
    const std::filesystem::path companion = file.string() + suffix;
    if (!std::filesystem::exists(companion, ec)) continue;
    std::filesystem::rename(companion, kept.string() + suffix, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(fmt::format("cannot move {} aside: {}", companion.string(), ec.message()));
  }
  return kept;
}

std::string damaged_database_text(const std::filesystem::path& kept) {
  return fmt::format(
      "Murmurly's database could not be read: it is damaged or is not a database. It was kept as {} and a new one "
      "was started, so settings, history and dictionary begin empty.",
      kept.string());
}

Json database_notice_json(const std::filesystem::path& kept) {
  return Json{{"keptFile", kept.string()}, {"message", damaged_database_text(kept)}};
}

namespace {

Result<PoolHandle> open_database(const std::filesystem::path& file) {
  auto pool = TRY(sql::Pool::open(file));
  TRY(migrate(*pool));
  return pool;
}

}  // namespace

Status Db::init(const std::filesystem::path& config_dir) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return fail(ec.message());
  const auto file = config_dir / kDatabaseFileName;
  if (sql::is_damaged(file)) {
    auto kept = TRY(set_aside_damaged(file, std::chrono::system_clock::now()));
    std::lock_guard lock(notice_lock_);
    if (kept) kept_damaged_ = std::move(*kept);
  }
  auto pool = TRY(open_database(file));
  std::unique_lock lock(lock_);
  pool_ = std::move(pool);
  return {};
}

std::optional<std::filesystem::path> Db::kept_damaged_file() const {
  std::lock_guard lock(notice_lock_);
  return kept_damaged_;
}

std::optional<std::filesystem::path> Db::take_damaged_notice() {
  std::lock_guard lock(notice_lock_);
  if (notice_taken_) return std::nullopt;
  notice_taken_ = true;
  return kept_damaged_;
}

std::vector<CommandSpec> database_commands() {
  return {
      make_command("take_database_notice",
                   [](AppHandle& app) -> Result<Json> {
                     auto kept = app.db.take_damaged_notice();
                     return kept ? database_notice_json(*kept) : Json(nullptr);
                   }),
  };
}

Result<PoolHandle> Db::pool() const {
  std::shared_lock lock(lock_);
  if (!pool_) return fail(kNotInitialized);
  return pool_;
}

}  // namespace murmurly
