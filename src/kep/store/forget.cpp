#include <fmt/format.h>

#include "kep/store/impl.h"
#include "kep/store/store.h"

namespace kep::store {

Result<bool> Store::Forget(int64_t id, const std::vector<std::string>& statuses) {
  if (statuses.empty()) return false;
  std::lock_guard lock(impl_->mu);
  // The job, its runs and its side entries go together or not at all. IMMEDIATE takes the
  // write lock first, so a daemon cannot move the job on between the test and the delete.
  if (auto r = impl_->db.exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  auto rollback = [&](const Error& e) -> Result<bool> {
    (void)impl_->db.exec("ROLLBACK");
    return fail(e);
  };
  std::string marks;
  for (size_t i = 0; i < statuses.size(); ++i) marks += i == 0 ? "?" : ", ?";
  auto job = sql::Stmt::prepare(impl_->db, fmt::format("DELETE FROM jobs WHERE id = ? AND status IN ({})", marks));
  if (!job) return rollback(job.error());
  job->bind(1, static_cast<long long>(id));
  for (size_t i = 0; i < statuses.size(); ++i) job->bind(static_cast<int>(i) + 2, statuses[i]);
  if (auto r = job->run(); !r) return rollback(r.error());
  if (sqlite3_changes(impl_->db.get()) == 0) {
    (void)impl_->db.exec("ROLLBACK");
    return false;
  }
  auto runs = sql::Stmt::prepare(impl_->db, "DELETE FROM stage_runs WHERE job_id = ?");
  if (!runs) return rollback(runs.error());
  if (auto r = runs->bind(1, static_cast<long long>(id)).run(); !r) return rollback(r.error());
  // Every key "job.<id>.<name>": a range, since '/' sorts right after '.' (no LIKE wildcards).
  auto kv = sql::Stmt::prepare(impl_->db, "DELETE FROM kv WHERE key >= ? AND key < ?");
  if (!kv) return rollback(kv.error());
  if (auto r = kv->bind(1, fmt::format("job.{}.", id)).bind(2, fmt::format("job.{}/", id)).run(); !r) {
    return rollback(r.error());
  }
  if (auto r = impl_->db.exec("COMMIT"); !r) return rollback(r.error());
  return true;
}

}  // namespace kep::store
