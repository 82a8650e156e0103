#pragma once
// The database handle shared by every command: empty until start-up has opened
// the file and created the schema, then a pool of up to four connections.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "runtime/command_handler.h"
#include "store/sqlite.h"

namespace murmurly {

using PoolHandle = std::shared_ptr<sql::Pool>;

inline constexpr const char* kDatabaseFileName = "murmurly.sqlite";
inline constexpr const char* kNotInitialized = "database not initialized";

// The event that tells the pages of a damaged database set aside at start
// (payload: database_notice_json), and the command that hands the same
// notice over once (then null), for a page that loads after the event.
inline constexpr const char* kDatabaseNoticeEvent = "database-notice";

class Db {
 public:
  // Opens (creating when missing) the database in `config_dir`, creates the
  // schema, then publishes the pool. A file there that is not a database or
  // is damaged is first moved aside (see set_aside_damaged) and a new one is
  // started. Called once, from the start-up task.
  Status init(const std::filesystem::path& config_dir);

  // The pool, or "database not initialized".
  Result<PoolHandle> pool() const;

  // Where start-up kept a damaged database it moved aside, if it did.
  std::optional<std::filesystem::path> kept_damaged_file() const;
  // The same, the first time only: the user is told once.
  std::optional<std::filesystem::path> take_damaged_notice();

 private:
  mutable std::shared_mutex lock_;
  PoolHandle pool_;
  mutable std::mutex notice_lock_;
  std::optional<std::filesystem::path> kept_damaged_;
  bool notice_taken_ = false;
};

// Moves the database `file` out of the way with the files SQLite keeps beside
// it (-wal, -shm, -journal: a journal left behind would be played into the
// next database of the same name), as "<file>.damaged-<UTC time>" (and
// "<file>.damaged-<UTC time>-wal"...). Nothing is deleted and nothing is
// overwritten. The new name of the database file; none when another process
// starting at the same moment moved it first.
Result<std::optional<std::filesystem::path>> set_aside_damaged(const std::filesystem::path& file,
                                                               std::chrono::system_clock::time_point now);

// What the user reads about it: on standard error, and on the dashboard.
std::string damaged_database_text(const std::filesystem::path& kept);
Json database_notice_json(const std::filesystem::path& kept);

std::vector<CommandSpec> database_commands();

// Creates the schema and upgrades a database written by an earlier version;
// idempotent, and only reads when there is nothing to do.
Status migrate(sql::Pool& pool);

}  // namespace murmurly
