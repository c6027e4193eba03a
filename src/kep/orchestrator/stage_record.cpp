#include "kep/orchestrator/stage_record.h"

#include "kep/base/log.h"

namespace kep::orchestrator {

void recordStageRun(store::Store& db, int64_t job_id, const runner::Request& req, std::string_view reason,
                    store::Time started, store::Time ended, const runner::Run& run) {
  store::StageRun rec{
      .JobID = job_id,
      .Stage = req.Stage,
      .Reason = std::string(reason),
      .Outcome = run.Result ? run.Result->Outcome : std::string("error"),
      .Error = run.Result ? std::string() : run.Err,
      .StartedAt = started,
      .EndedAt = ended,
      .SessionID = run.SessionID,
      .CostUSD = run.CostUSD,
      .RunName = req.RunName,
  };
  if (auto r = db.AddStageRun(rec); !r) log::printf("[store] {}", r.error());
}

}  // namespace kep::orchestrator
