#include "store/db.h"

#include <array>
#include <mutex>
#include <system_error>

namespace murmurly {

namespace {

constexpr std::array<const char*, 5> kSchema = {
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS history (id TEXT PRIMARY KEY, text TEXT NOT NULL, engine TEXT NOT NULL, "
    "model TEXT, language TEXT, duration_ms INTEGER NOT NULL DEFAULT 0, word_count INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, injected INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_history_created_at ON history(created_at DESC)",
    "CREATE TABLE IF NOT EXISTS dictionary (id TEXT PRIMARY KEY, spoken TEXT NOT NULL, replacement TEXT NOT NULL, "
    "case_sensitive INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1, updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_dict_spoken ON dictionary(spoken)",
};

}  // namespace

Status migrate(sql::Pool& pool) {
  for (const char* statement : kSchema) {
    auto conn = TRY(pool.acquire());
    TRY(conn->execute(statement));
  }
  return {};
}

Status Db::init(const std::filesystem::path& config_dir) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return fail(ec.message());
  auto pool = TRY(sql::Pool::open(config_dir / kDatabaseFileName));
  TRY(migrate(*pool));
  std::unique_lock lock(lock_);
  pool_ = std::move(pool);
  return {};
}

Result<PoolHandle> Db::pool() const {
  std::shared_lock lock(lock_);
  if (!pool_) return fail(kNotInitialized);
  return pool_;
}

}  // namespace murmurly
