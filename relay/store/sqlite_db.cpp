#include <sqlite3.h>
#include <sys/stat.h>

#include <map>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "relay/store/sql.h"

namespace kep::relayd::store {
namespace {

// One connection with its prepared statements, reused across calls.
class SqliteConn final : public sql::Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    for (auto& [_, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;

  sqlite3* db() const { return db_; }
  // The error of the last call; a broken unique key also answers to ErrDuplicate.
  Error error(std::string_view what) const {
    std::string msg = fmt::format("{}: {}", what, sqlite3_errmsg(db_));
    if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE ||
        sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return ErrDuplicate.withMessage(std::move(msg));
    }
    return Error(std::move(msg));
  }

  Result<void> exec(const char* sql) override {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      Error e(msg != nullptr ? msg : sqlite3_errmsg(db_));
      sqlite3_free(msg);
      return fail(e);
    }
    return {};
  }

  Result<std::unique_ptr<sql::Rows>> query(const char* sql, std::span<const sql::Param> params) override;

 private:
  // A statement from the cache (keyed by the text's address: every SQL text is a literal).
  Result<sqlite3_stmt*> prepare(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      return fail(error("preparing a query"));
    }
    cache_.emplace(sql, st);
    return st;
  }

  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> cache_;
};

// Steps a cached statement; reset when done with.
class SqliteRows final : public sql::Rows {
 public:
  SqliteRows(SqliteConn& c, sqlite3_stmt* st) : c_(c), st_(st) {}
  ~SqliteRows() override { sqlite3_reset(st_); }
  SqliteRows(const SqliteRows&) = delete;
  SqliteRows& operator=(const SqliteRows&) = delete;

  Result<bool> next() override {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(c_.error("running a query"));
  }
  std::int64_t i64(int col) const override { return sqlite3_column_int64(st_, col); }
  std::string str(int col) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
  }
  int changes() const override { return sqlite3_changes(c_.db()); }

 private:
  SqliteConn& c_;
  sqlite3_stmt* st_;
};

Result<std::unique_ptr<sql::Rows>> SqliteConn::query(const char* sql, std::span<const sql::Param> params) {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  auto rows = std::make_unique<SqliteRows>(*this, *st);
  int i = 0;
  for (const auto& p : params) {
    ++i;
    int rc = std::holds_alternative<std::int64_t>(p)
                 ? sqlite3_bind_int64(*st, i, std::get<std::int64_t>(p))
                 : sqlite3_bind_text(*st, i, std::get<std::string>(p).data(),
                                     static_cast<int>(std::get<std::string>(p).size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(error("binding a query"));
  }
  return std::unique_ptr<sql::Rows>(std::move(rows));
}

class SqliteDatabase final : public sql::Database {
 public:
  explicit SqliteDatabase(std::string path) : path_(std::move(path)) {}

  std::string name() const override { return text::quote(path_); }

  Result<std::unique_ptr<sql::Conn>> connect() override {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    auto conn = std::make_unique<SqliteConn>(raw);
    if (rc != SQLITE_OK) return fail(conn->error(fmt::format("opening {}", text::quote(path_))));
    sqlite3_busy_timeout(raw, 5000);
    // WAL with NORMAL syncing: a commit survives the relay's own crash; only the host losing
    // power can undo the last few.
    if (auto r = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON"); !r) {
      return fail(wrap(r.error(), "opening {}", text::quote(path_)));
    }
    return std::unique_ptr<sql::Conn>(std::move(conn));
  }

  sql::Types types() const override {
    return {"INTEGER PRIMARY KEY", "INTEGER PRIMARY KEY AUTOINCREMENT", "INTEGER"};
  }

  // BEGIN IMMEDIATE: the write lock is taken at the start, so two writers queue instead of
  // deadlocking on an upgrade.
  const char* beginWrite() const override { return "BEGIN IMMEDIATE"; }

  Notifier& notifier() override { return notifier_; }

 private:
  std::string path_;
  InProcessNotifier notifier_;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqlite(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = fs::mkdirAll(path.substr(0, slash), 0700); !r) return fail(wrap(r.error(), "creating the data folder"));
  }
  auto s = sql::open(std::make_unique<SqliteDatabase>(path));
  if (!s) return fail(s.error());
  ::chmod(path.c_str(), 0600);
  return s;
}

}  // namespace kep::relayd::store
