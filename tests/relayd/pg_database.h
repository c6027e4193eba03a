#pragma once

// For a fixture's SetUp: a new database on this program's throwaway cluster. The test is
// skipped (with the reason) when PostgreSQL's server is not installed, and fails when the
// cluster or the database cannot be made; the caller returns when IsSkipped() or
// HasFatalFailure().

#include <string>

#include <gtest/gtest.h>

#include "pg_cluster.h"
#include "relay/store/store.h"

namespace kep::relayd::testing {

inline void newPgDatabase(PgCluster** cluster, std::string* url) {
  std::string why;
  if (!PgCluster::installed(&why)) GTEST_SKIP() << why;
  *cluster = PgCluster::get(&why);
  ASSERT_NE(*cluster, nullptr) << why;
  *url = (*cluster)->newDatabase(&why);
  ASSERT_FALSE(url->empty()) << why;
}

// The two databases a store test runs on.
enum class Db { SQLite, PostgreSQL };

// For a parameterized fixture's SetUp: a new store on `db` (SQLite at `sqlite_path`, or a new
// PostgreSQL database, its URL in *url), in *st. Returns as newPgDatabase does.
inline void newTestStore(Db db, const std::string& sqlite_path, std::string* url, std::unique_ptr<store::Store>* st) {
  if (db == Db::PostgreSQL) {
    PgCluster* cluster = nullptr;
    newPgDatabase(&cluster, url);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  }
  auto s = db == Db::SQLite ? store::openSqlite(sqlite_path) : store::openPostgres(*url);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  *st = std::move(*s);
}

}  // namespace kep::relayd::testing
