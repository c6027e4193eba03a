#pragma once

#include <mutex>

#include "kep/store/sqlite.h"
#include "kep/store/store.h"

namespace kep::store {

// The one connection and the lock that makes its statements run one after another. The lock
// is recursive because compound operations (Enqueue) call the simple ones.
struct Store::Impl {
  sql::Db db;
  std::recursive_mutex mu;
};

int64_t nowMillis();

}  // namespace kep::store
