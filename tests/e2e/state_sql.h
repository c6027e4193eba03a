#pragma once

// SQL on a state file from outside, as another program (or a filling disk) would act on it
// while kep uses the file.

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kep::e2e::testing {

// Runs statements on the file through a connection of its own (5 s busy timeout).
inline void stateSQL(const std::string& file, const std::string& q) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, q.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << q;
  sqlite3_free(err);
  sqlite3_close(db);
}

// The file refuses writes the way a full disk does, for as long as the object lives: triggers
// make the statements fail inside SQLite with "database or disk is full", for every process
// using the file (a running `kep start` included), without root or a small mount. Reads go on
// working, as they do on a full disk.
class RefusedWrites {
 public:
  // Which writes fail: an INSERT or UPDATE on `table`, only for rows matching `when` (an SQL
  // condition over NEW, empty for every row).
  struct Rule {
    std::string table;
    std::string op;  // INSERT or UPDATE
    std::string when = "";
  };

  // Every insert and update of jobs and kv: a full disk as the daemon meets it.
  static std::vector<Rule> everything() {
    return {{"jobs", "INSERT"}, {"jobs", "UPDATE"}, {"kv", "INSERT"}, {"kv", "UPDATE"}};
  }

  RefusedWrites(std::string file, std::vector<Rule> rules) : file_(std::move(file)) {
    for (const Rule& r : rules) {
      static int made = 0;
      std::string name = "refused_" + std::to_string(++made);
      names_.push_back(name);
      stateSQL(file_, "CREATE TRIGGER " + name + " BEFORE " + r.op + " ON " + r.table +
                          (r.when.empty() ? "" : " WHEN " + r.when) +
                          " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    }
  }
  ~RefusedWrites() { lift(); }
  RefusedWrites(const RefusedWrites&) = delete;
  RefusedWrites& operator=(const RefusedWrites&) = delete;

  // Space again: the writes succeed from now on.
  void lift() {
    for (const auto& name : names_) stateSQL(file_, "DROP TRIGGER IF EXISTS " + name + ";");
    names_.clear();
  }

 private:
  std::string file_;
  std::vector<std::string> names_;
};

}  // namespace kep::e2e::testing
