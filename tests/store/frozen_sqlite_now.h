#pragma once
// Fixes the instant SQLite calls 'now' for every connection opened while it
// lives: a default file system layer that defers everything to the real one
// except the clock. Create it before the database, destroy it after.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace murmurly::testing {

class FrozenSqliteNow {
 public:
  explicit FrozenSqliteNow(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    unix_ms() = duration_cast<milliseconds>(now.time_since_epoch()).count();
    real_ = sqlite3_vfs_find(nullptr);
    frozen_ = *real_;
    frozen_.zName = "murmurly-frozen-now";
    frozen_.xCurrentTime = &current_time;
    if (frozen_.iVersion >= 2) frozen_.xCurrentTimeInt64 = &current_time_int64;
    sqlite3_vfs_register(&frozen_, 1);
  }
  ~FrozenSqliteNow() {
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&frozen_);
  }
  FrozenSqliteNow(const FrozenSqliteNow&) = delete;
  FrozenSqliteNow& operator=(const FrozenSqliteNow&) = delete;

 private:
  // SQLite keeps time as Julian day numbers; the Unix epoch is day 2440587.5.
  static constexpr std::int64_t kUnixEpochJulianMs = 210866760000000;

  static std::atomic<std::int64_t>& unix_ms() {
    static std::atomic<std::int64_t> value{0};
    return value;
  }
  static int current_time_int64(sqlite3_vfs*, sqlite3_int64* julian_ms) {
    *julian_ms = kUnixEpochJulianMs + unix_ms().load();
    return SQLITE_OK;
  }
  static int current_time(sqlite3_vfs*, double* julian_days) {
    *julian_days = static_cast<double>(kUnixEpochJulianMs + unix_ms().load()) / 86400000.0;
    return SQLITE_OK;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs frozen_;
};

}  // namespace murmurly::testing
