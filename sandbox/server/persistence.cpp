#include "sandbox/server/persistence.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>

namespace kep::sandbox::server {
namespace {

Error sqliteError(sqlite3* db, std::string_view what) {
  return errorf("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

Result<std::unique_ptr<StateFile>> StateFile::Open(const std::string& path) {
  // Created owner-only before SQLite sees it: the file holds webhook secrets.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failf("opening {}: {}", path, std::strerror(errno));
  ::close(fd);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    Error err = sqliteError(db, "opening " + path);
    sqlite3_close(db);
    return fail(err);
  }
  sqlite3_busy_timeout(db, 5000);
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), body TEXT NOT NULL, "
      "saved_at INTEGER NOT NULL)";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error err = sqliteError(db, "creating schema in " + path);
    sqlite3_close(db);
    return fail(err);
  }
  return std::unique_ptr<StateFile>(new StateFile(db));
}

StateFile::~StateFile() { sqlite3_close(db_); }

Result<std::optional<std::string>> StateFile::Load() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT body FROM snapshot WHERE id = 1", -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "reading the snapshot"));
  }
  std::optional<std::string> out;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* body = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    out = std::string(body != nullptr ? body : "");
  } else if (rc != SQLITE_DONE) {
    sqlite3_finalize(stmt);
    return fail(sqliteError(db_, "reading the snapshot"));
  }
  sqlite3_finalize(stmt);
  return out;
}

Result<void> StateFile::Save(const std::string& snapshot) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO snapshot (id, body, saved_at) VALUES (1, ?, ?)", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "saving the snapshot"));
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  sqlite3_bind_text(stmt, 1, snapshot.data(), static_cast<int>(snapshot.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, now);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return fail(sqliteError(db_, "saving the snapshot"));
  return {};
}

}  // namespace kep::sandbox::server
