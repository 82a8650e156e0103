#pragma once
// The database handle shared by every command: empty until start-up has opened
// the file and created the schema, then a pool of up to four connections.
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "common/result.h"
#include "store/sqlite.h"

namespace murmurly {

using PoolHandle = std::shared_ptr<sql::Pool>;

inline constexpr const char* kDatabaseFileName = "murmurly.sqlite";
inline constexpr const char* kNotInitialized = "database not initialized";

class Db {
 public:
  // Opens (creating when missing) the database in `config_dir`, creates the
  // schema, then publishes the pool. Called once, from the start-up task.
  Status init(const std::filesystem::path& config_dir);

  // The pool, or "database not initialized".
  Result<PoolHandle> pool() const;

 private:
  mutable std::shared_mutex lock_;
  PoolHandle pool_;
};

// Creates the schema and upgrades a database written by an earlier version;
// idempotent, and only reads when there is nothing to do.
Status migrate(sql::Pool& pool);

}  // namespace murmurly
