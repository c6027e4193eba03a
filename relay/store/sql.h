#pragma once

// The seam between the one SQL store (sql_store.cpp: every query, written once in SQL both
// databases speak) and each database's driver (sqlite_db.cpp, pg_db.cpp). A driver
// supplies connections that run a statement with numbered parameters, its spelling of the
// few column types the shared migrations leave open, and the few things a shared database needs that one file does not:
// locks, a floor under event ids, and telling other processes about a commit.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kep/base/error.h"
#include "relay/store/notifier.h"
#include "relay/store/store.h"

namespace kep::relayd::store::sql {

// A parameter: whole numbers (and flags, as 0/1) or text.
using Param = std::variant<std::int64_t, std::string>;

// One statement's result, read row by row.
class Rows {
 public:
  virtual ~Rows() = default;
  // True when a row is ready.
  virtual Result<bool> next() = 0;
  virtual std::int64_t i64(int col) const = 0;
  virtual std::string str(int col) const = 0;
  // How many rows the statement inserted, changed or deleted.
  virtual int changes() const = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement; `sql` is a literal (or a string that lives as long as the program),
  // so drivers may key a cache of prepared statements on its address.
  virtual Result<std::unique_ptr<Rows>> query(const char* sql, std::span<const Param> params) = 0;
  // Runs statements without parameters (DDL, BEGIN, COMMIT).
  virtual Result<void> exec(const char* script) = 0;
  // True once the connection is no use any more (the server went away): it is not pooled again.
  virtual bool broken() const { return false; }
};

// The column types the migrations (sql_store.cpp, the same steps for every database) name by
// their use, as each database spells them.
struct Types {
  const char* id;        // a row's own id, handed out by the database ({id})
  const char* event_id;  // an event's id, never handed out twice, not even after deletion ({event_id})
  const char* big;       // a 64-bit whole number: another row's id, a time in milliseconds ({big})
};

// An event's columns as SQL expressions, for a statement that appends it among other writes.
// `from` lists what the expressions read, each followed by ", " ("" when nothing).
struct EventSql {
  std::string_view from, org, machine, kind, body, at, delivery;
};

// What differs between the databases.
class Database {
 public:
  virtual ~Database() = default;
  // How the database is named in messages (never with a password).
  virtual std::string name() const = 0;
  virtual Result<std::unique_ptr<Conn>> connect() = 0;
  // At most this many connections at once (0: no limit).
  virtual int maxConnections() const { return 0; }
  // How the database spells the column types the shared migrations leave open.
  virtual Types types() const = 0;
  // Opens a transaction that writes: BEGIN, or SQLite's BEGIN IMMEDIATE (its write lock taken at
  // once, so two writers queue instead of deadlocking on an upgrade).
  virtual const char* beginWrite() const { return "BEGIN"; }
  // Inside the migration's transaction: keeps other processes from migrating at the same time.
  virtual Result<void> lockSchema(Conn&) { return {}; }
  // Raises the next event id to at least `floor` and past every stored id, whatever any other
  // process is appending meanwhile. A database that keeps its ids as they are (SQLite's
  // AUTOINCREMENT never hands one out twice within one file) leaves this alone.
  virtual Result<void> raiseEventFloor(Conn&, std::int64_t /*floor*/) { return {}; }
  // Whether a WITH clause may write (INSERT, UPDATE): then two dependent writes go to the
  // database as one statement.
  virtual bool writesInWith() const { return false; }
  // Appends one event and returns its id, in one statement: atomic on its own, or part of the
  // transaction it runs in; 0 when its delivery (not empty) has an event for the machine already.
  // A database several processes write also makes the machine's events commit in the order of
  // their ids (a database with one writer does so anyway); the store says when it committed
  // (committed). With an `outcome` (and a delivery), the delivery's outcome is recorded by the same
  // statement; a database that cannot do that answers false from writesInWith, and the store
  // records it in the insert's transaction instead.
  virtual Result<Id> insertEvent(Conn&, Id org_id, Id machine_id, const std::string& kind, const std::string& body,
                                 std::int64_t at, const std::string& delivery, const std::string& outcome);
  // For a database that writes in WITH, where a delegation's claim and its event go as one
  // statement: the clause that appends an event as insertEvent does, yielding its id and
  // machine_id (no row when the delivery reached the machine before).
  virtual std::string eventClause(const EventSql&) const { return ""; }
  // An event appended by this process has committed: the other processes on the database hear
  // of it (soon, several together) and wake their listeners for the machine.
  virtual void committed(Id /*machine_id*/, Id /*event_id*/) {}
  // Inside a transaction: tells the other processes on the database that it changed what a
  // machine (0: every machine) sees, once it commits. `event_id` is 0 for a sign-in change.
  virtual Result<void> announce(Conn&, Id /*machine_id*/, Id /*event_id*/) { return {}; }
  // Reaches this process's listeners after a commit (and, through announce, other processes').
  virtual Notifier& notifier() = 0;
};

// The store over a database: brings its schema up to date first (a newer schema is refused),
// then asks the database to raise its event id floor to now (in microseconds), so that ids
// never go backwards, not even when the database is restored from an older copy.
Result<std::unique_ptr<Store>> open(std::unique_ptr<Database> db);

}  // namespace kep::relayd::store::sql
