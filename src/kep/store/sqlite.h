#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "kep/base/error.h"

// A thin RAII layer over the SQLite C API, used by the store alone.
namespace kep::store::sql {

// One open database connection; closed when destroyed.
class Db {
 public:
  // Opens (creating when missing) the file at path, as a plain file name: no URI parsing,
  // so nothing in the path can turn into connection options.
  static Result<Db> open(const std::string& path);
  sqlite3* get() const { return db_.get(); }
  // Runs statements that take no parameters and return no rows we need.
  Result<void> exec(const char* sql);
  Error lastError() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// One prepared statement; finalised when destroyed.
class Stmt {
 public:
  static Result<Stmt> prepare(const Db& db, std::string_view sql);

  // Parameters are numbered from 1.
  Stmt& bind(int index, long long value);
  Stmt& bind(int index, std::string_view value);
  // Named apart from bind: an int argument would fit a double overload as well.
  Stmt& bindReal(int index, double value);
  // Steps once: true when a row is ready, false when done. Binding errors surface here.
  Result<bool> step();
  // Runs to completion, ignoring any rows.
  Result<void> run();

  long long int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  // Valid until the next step or column call on this statement.
  std::string_view textView(int column) const;
  // Fails when the column does not hold what a reader expects (wrong type, NULL).
  bool isInteger(int column) const;
  bool isText(int column) const;
  // The column's storage class (SQLITE_INTEGER, SQLITE_TEXT, ...).
  int type(int column) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  int bind_rc_ = SQLITE_OK;
};

}  // namespace kep::store::sql
