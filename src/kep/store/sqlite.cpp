#include "kep/store/sqlite.h"

namespace kep::store::sql {

Result<Db> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db db;
  db.db_.reset(raw);
  if (rc != SQLITE_OK) {
    return failf("open {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(raw, 0);
  return db;
}

Result<void> Db::exec(const char* sql) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(lastError());
  return {};
}

Error Db::lastError() const { return Error(sqlite3_errmsg(db_.get())); }

Result<Stmt> Stmt::prepare(const Db& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Stmt s;
  s.db_ = db.get();
  s.stmt_.reset(raw);
  if (rc != SQLITE_OK) return fail(db.lastError());
  return s;
}

Stmt& Stmt::bind(int index, long long value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's text may go away.
  int rc = sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bindReal(int index, double value) {
  int rc = sqlite3_bind_double(stmt_.get(), index, value);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return failf("binding a parameter: {}", sqlite3_errstr(bind_rc_));
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(Error(sqlite3_errmsg(db_)));
}

Result<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

long long Stmt::int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

double Stmt::real(int column) const { return sqlite3_column_double(stmt_.get(), column); }

std::string Stmt::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  int n = sqlite3_column_bytes(stmt_.get(), column);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string_view Stmt::textView(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  int n = sqlite3_column_bytes(stmt_.get(), column);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

bool Stmt::isInteger(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_INTEGER; }

int Stmt::type(int column) const { return sqlite3_column_type(stmt_.get(), column); }

bool Stmt::isText(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_TEXT; }

}  // namespace kep::store::sql
