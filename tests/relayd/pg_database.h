#pragma once

// For a fixture's SetUp: a new database on this program's throwaway cluster. The test is
// skipped (with the reason) when PostgreSQL's server is not installed, and fails when the
// cluster or the database cannot be made; the caller returns when IsSkipped() or
// HasFatalFailure().

#include <string>

#include <gtest/gtest.h>

#include "pg_cluster.h"

namespace kep::relayd::testing {

inline void newPgDatabase(PgCluster** cluster, std::string* url) {
  std::string why;
  if (!PgCluster::installed(&why)) GTEST_SKIP() << why;
  *cluster = PgCluster::get(&why);
  ASSERT_NE(*cluster, nullptr) << why;
  *url = (*cluster)->newDatabase(&why);
  ASSERT_FALSE(url->empty()) << why;
}

}  // namespace kep::relayd::testing
