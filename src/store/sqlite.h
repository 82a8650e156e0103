#pragma once
// A small SQLite binding: connections, prepared statements with bound
// parameters, and a bounded pool with first-come-first-served waiting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace murmurly::sql {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& text);

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> step();
  // Runs to completion, discarding rows.
  Status run();

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = 0;
};

struct ConnectionOptions {
  std::chrono::milliseconds busy_timeout{5000};
  bool foreign_keys = true;
  bool create_if_missing = true;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& file, const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Statement> prepare(std::string_view sql);
  Status execute(std::string_view sql);  // one or more statements without parameters
  bool healthy();

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();

 private:
  explicit Connection(sqlite3* db) : db_(db), opened_at_(std::chrono::steady_clock::now()) {}
  sqlite3* db_;
  std::chrono::steady_clock::time_point opened_at_;
};

struct PoolOptions {
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
  std::chrono::milliseconds max_lifetime{30 * 60'000};
  bool test_before_acquire = true;
  ConnectionOptions connection;
};

class Pool;

// A connection lent by the pool; goes back to the pool when destroyed.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens one connection at once to prove the file is usable, then keeps it idle.
  static Result<std::shared_ptr<Pool>> open(std::filesystem::path file, PoolOptions options = {});

  // Waits (first come, first served) up to the acquire timeout for a connection.
  Result<PooledConnection> acquire();

  std::size_t open_connections() const;

 private:
  friend class PooledConnection;
  Pool(std::filesystem::path file, PoolOptions options) : file_(std::move(file)), options_(options) {}
  void give_back(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> take_idle_locked();
  bool expired(const Connection& conn, std::chrono::steady_clock::time_point now) const;

  std::filesystem::path file_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::deque<std::uint64_t> waiters_;
  std::uint64_t next_ticket_ = 0;
  std::size_t open_ = 0;
};

// Whether `file` holds something SQLite cannot read as a sound database: not
// a database at all, or one whose pages are damaged (overwritten, cut short).
// Only reads, and waits for no lock: a file that cannot be looked at now
// (locked by another program, unreadable, missing) is not called damaged, and
// opening it says why it cannot be used.
bool is_damaged(const std::filesystem::path& file);

// Runs one statement with parameters bound in order as ?1, ?2, ...
template <class... Params>
Status execute(Connection& conn, std::string_view sql, const Params&... params) {
  auto stmt = TRY(conn.prepare(sql));
  int index = 0;
  (stmt.bind(++index, params), ...);
  return stmt.run();
}

}  // namespace murmurly::sql
