#include <fmt/format.h>

#include "kep/base/log.h"
#include "kep/store/impl.h"
#include "kep/store/store.h"

namespace kep::store {

namespace {

constexpr const char* kRunColumns =
    "id, job_id, stage, reason, outcome, error, started_at, ended_at, session_id, cost_usd, run_name";

// A row whose columns hold what they should; anything else is reported, not guessed at.
bool readable(const sql::Stmt& st) {
  for (int c : {0, 1, 6, 7}) {
    if (!st.isInteger(c)) return false;
  }
  for (int c : {2, 3, 4, 5, 8, 10}) {
    if (!st.isText(c)) return false;
  }
  int cost = st.type(9);
  return cost == SQLITE_FLOAT || cost == SQLITE_INTEGER;
}

// The record's columns, in the order both the insert and the update name them.
sql::Stmt& bindRun(sql::Stmt& st, const StageRun& run) {
  return st.bind(1, static_cast<long long>(run.JobID))
      .bind(2, run.Stage)
      .bind(3, run.Reason)
      .bind(4, run.Outcome)
      .bind(5, run.Error)
      .bind(6, static_cast<long long>(toMillis(run.StartedAt)))
      .bind(7, static_cast<long long>(toMillis(run.EndedAt)))
      .bind(8, run.SessionID)
      .bindReal(9, run.CostUSD)
      .bind(10, run.RunName);
}

}  // namespace

Result<int64_t> Store::AddStageRun(const StageRun& run) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db,
                               "INSERT INTO stage_runs (job_id, stage, reason, outcome, error, started_at, ended_at, "
                               "session_id, cost_usd, run_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return fail(st.error());
  bindRun(*st, run);
  if (auto r = st->run(); !r) return fail(wrap(r.error(), "recording a {} run", run.Stage));
  return static_cast<int64_t>(sqlite3_last_insert_rowid(impl_->db.get()));
}

Result<void> Store::UpdateStageRun(const StageRun& run) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db,
                               "UPDATE stage_runs SET job_id = ?, stage = ?, reason = ?, outcome = ?, error = ?, "
                               "started_at = ?, ended_at = ?, session_id = ?, cost_usd = ?, run_name = ? WHERE id = ?");
  if (!st) return fail(st.error());
  bindRun(*st, run).bind(11, static_cast<long long>(run.ID));
  if (auto r = st->run(); !r) return fail(wrap(r.error(), "recording a {} run", run.Stage));
  return {};
}

Result<void> Store::SetStageRunCost(int64_t id, double cost_usd) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db, "UPDATE stage_runs SET cost_usd = ? WHERE id = ?");
  if (!st) return fail(st.error());
  st->bindReal(1, cost_usd).bind(2, static_cast<long long>(id));
  if (auto r = st->run(); !r) return fail(wrap(r.error(), "recording the cost of run {}", id));
  return {};
}

Result<int> Store::ReplaceStageRunOutcome(std::string_view from, std::string_view to) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db, "UPDATE stage_runs SET outcome = ? WHERE outcome = ?");
  if (!st) return fail(st.error());
  st->bind(1, to).bind(2, from);
  if (auto r = st->run(); !r) return fail(wrap(r.error(), "marking {} runs {}", from, to));
  return sqlite3_changes(impl_->db.get());
}

std::vector<StageRun> Store::StageRuns(int64_t job_id) {
  std::lock_guard lock(impl_->mu);
  std::vector<StageRun> runs;
  auto st = sql::Stmt::prepare(impl_->db,
                               fmt::format("SELECT {} FROM stage_runs WHERE job_id = ? ORDER BY id", kRunColumns));
  if (!st) return runs;
  st->bind(1, static_cast<long long>(job_id));
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    if (!readable(*st)) {
      log::printf("[store] stage run {} of job {} cannot be read, left out", st->int64(0), job_id);
      continue;
    }
    runs.push_back(StageRun{
        .ID = st->int64(0),
        .JobID = st->int64(1),
        .Stage = st->text(2),
        .Reason = st->text(3),
        .Outcome = st->text(4),
        .Error = st->text(5),
        .StartedAt = fromMillis(st->int64(6)),
        .EndedAt = fromMillis(st->int64(7)),
        .SessionID = st->text(8),
        .CostUSD = st->real(9),
        .RunName = st->text(10),
    });
  }
  return runs;
}

double Store::StageRunCost(int64_t job_id) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db, "SELECT total(cost_usd) FROM stage_runs WHERE job_id = ?");
  if (!st) return 0;
  st->bind(1, static_cast<long long>(job_id));
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->real(0);
}

}  // namespace kep::store
