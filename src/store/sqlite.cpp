/*
 * Wraps SQLite in owning statements and connections, and shares the connections through a bounded
 * pool. Callers acquire a connection, prepare a statement, bind its parameters and step through
 * the rows; the pooled handle gives the connection back when destroyed. The pool's idle list,
 * count of open connections and queue of waiting callers are guarded by one mutex, which is
 * released during slow work such as opening or testing a connection. A separate check tells
 * whether a file is a damaged database.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>

namespace murmurly::sql {

namespace {

std::string error_text(sqlite3* db, int code) {
  // The connection's message is more precise but describes its latest error only, so it is used
  // just when the codes agree.
  if (db && sqlite3_errcode(db) == code) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bind_error_(other.bind_error_) {
  // Leaves one owner, so the statement is not finalized twice.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // statement runs.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Binding returns the statement for chaining, so the first failure is kept here and reported by
  // step.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}

Result<bool> Statement::step() {
  // Checked before running, so a statement with a parameter that failed to bind changes nothing.
  if (bind_error_) return fail(error_text(db_, bind_error_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_text(db_, rc));
}

Status Statement::run() {
  while (TRY(step())) {
  }
  return {};
}

std::string Statement::text(int column) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after the text, since fetching the text may convert the value. Using
  // it keeps embedded zero bytes; NULL becomes an empty string.
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  // The type must be read before text(), as a conversion can make it meaningless.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file,
                                                     const ConnectionOptions& options) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails; the message is copied before that
    // handle is closed.
    std::string text = error_text(db, rc);
    sqlite3_close(db);
    return fail(text);
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  // From here the connection owns the handle, so an early return below closes it.
  std::unique_ptr<Connection> conn(new Connection(db));
  if (options.foreign_keys) TRY(conn->execute("PRAGMA foreign_keys = ON"));
  // Opening is lazy in SQLite; reading the schema proves the file is a database.
  TRY(conn->execute("SELECT count(*) FROM sqlite_master"));
  return conn;
}

// The v2 close waits for statements still open on the connection instead of refusing.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled; execute is the one that runs several.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_text(db_, rc));
  }
  return Statement(db_, stmt);
}

Status Connection::execute(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(error);
  }
  return {};
}

bool Connection::healthy() { return execute("SELECT 1").has_value(); }

PooledConnection::~PooledConnection() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
}

Result<std::shared_ptr<Pool>> Pool::open(std::filesystem::path file, PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(std::move(file), options));
  // Opening one connection now makes an unusable file fail here and not at the first acquire.
  auto first = TRY(Connection::open(pool->file_, options.connection));
  pool->idle_.push_back(std::move(first));
  pool->open_ = 1;
  return pool;
}

bool Pool::expired(const Connection& conn, std::chrono::steady_clock::time_point now) const {
  return now - conn.opened_at() >= options_.max_lifetime || now - conn.idle_since >= options_.idle_timeout;
}

// The caller must hold the mutex. The most recently returned connection is taken first, which
// leaves the others to age towards the idle timeout.
std::unique_ptr<Connection> Pool::take_idle_locked() {
  auto now = std::chrono::steady_clock::now();
  while (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    if (!expired(*conn, now)) return conn;
    --open_;  // closed by going out of scope
  }
  return nullptr;
}

// Callers are served in ticket order. With all connections lent out and tickets 5 and 6 waiting, a
// return wakes both, but only 5 is at the front and takes it; 6 waits again until 5 has left the
// queue or the deadline passes.
Result<PooledConnection> Pool::acquire() {
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  std::unique_lock lock(mutex_);
  const auto ticket = next_ticket_++;
  waiters_.push_back(ticket);
  for (;;) {
    bool my_turn = waiters_.front() == ticket;
    if (my_turn) {
      if (auto conn = take_idle_locked()) {
        waiters_.pop_front();
        changed_.notify_all();
        lock.unlock();
        if (!options_.test_before_acquire || conn->healthy())
          return PooledConnection(shared_from_this(), std::move(conn));
        lock.lock();
        --open_;
        conn.reset();
        // The connection failed its test, so its slot is freed and the ticket returns to the
        // front, letting this caller try again without losing its turn.
        waiters_.push_front(ticket);
        continue;
      }
      if (open_ < options_.max_connections) {
        // The slot is claimed before unlocking, so callers arriving during the open cannot exceed
        // the maximum; a failed open gives it back.
        ++open_;
        waiters_.pop_front();
        changed_.notify_all();
        lock.unlock();
        auto conn = Connection::open(file_, options_.connection);
        if (!conn) {
          lock.lock();
          --open_;
          changed_.notify_all();
          return fail(conn.error());
        }
        return PooledConnection(shared_from_this(), std::move(*conn));
      }
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // A ticket left behind would block the queue for good, as those after it could not reach the
      // front.
      std::erase(waiters_, ticket);
      changed_.notify_all();
      return fail("pool timed out while waiting for an open connection");
    }
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mutex_);
  conn->idle_since = std::chrono::steady_clock::now();
  idle_.push_back(std::move(conn));
  // Waking just one could pick a waiter that is not at the front and would simply sleep again.
  changed_.notify_all();
}

// A missing file, or something other than a regular file, is not damaged.
bool is_damaged(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // Only these two codes count, so a locked or unreadable file is not taken for a damaged one.
  auto damage = [](int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; };
  bool damaged = damage(rc);
  if (rc == SQLITE_OK) {
    // The quick check reads every page and the structure linking them, so a
    // file cut short or written over shows here and not in the middle of a
    // dictation. Without a busy timeout a lock held elsewhere answers at once.
    std::string verdict;
    rc = sqlite3_exec(
        db, "PRAGMA quick_check(1)",
        [](void* out, int columns, char** values, char**) {
          if (columns > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
          return 0;
        },
        &verdict, nullptr);
    // The quick check reports most damage as a row of text while the call itself succeeds, so both
    // the code and the verdict are examined.
    damaged = damage(rc) || (rc == SQLITE_OK && verdict != "ok");
  }
  sqlite3_close(db);
  return damaged;
}

// Counts connections lent out and those still being opened, as well as idle ones.
std::size_t Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace murmurly::sql
