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

// A failed write: "context: cause", carrying ErrNotWritten.
template <class... Args>
Error writeFailed(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return ErrNotWritten.withMessage(wrap(cause, f, std::forward<Args>(args)...).message());
}

}  // namespace kep::store
