#include "kep/orchestrator/stage_record.h"

#include "kep/base/log.h"

namespace kep::orchestrator {

std::string runOutcome(const runner::Run& run) {
  if (run.Ended == runner::Ending::Cut) return std::string(kRunInterrupted);
  if (run.Result) return run.Result->Outcome;
  if (run.Ended == runner::Ending::TimedOut) return std::string(kRunTimedOut);
  return std::string(kRunError);
}

runner::Run runRecorded(store::Store& db, int64_t job_id, runner::Request req, std::string_view reason,
                        const std::function<store::Time()>& now,
                        const std::function<runner::Run(runner::Request)>& agent) {
  store::StageRun rec{
      .JobID = job_id,
      .Stage = req.Stage,
      .Reason = std::string(reason),
      .Outcome = std::string(kRunRunning),
      .StartedAt = now(),
      .SessionID = req.Resume,
      .RunName = req.RunName,
  };
  if (auto id = db.AddStageRun(rec)) {
    rec.ID = *id;
  } else {
    log::printf("[store] {}", id.error());
  }
  if (rec.ID != 0) {
    req.OnCost = [&db, id = rec.ID](double cost) {
      if (auto r = db.SetStageRunCost(id, cost); !r) log::printf("[store] {}", r.error());
    };
  }

  runner::Run run = agent(std::move(req));

  rec.Outcome = runOutcome(run);
  if (run.Ended == runner::Ending::Cut) {
    // A stop writes the job's status before it cuts the run; a shutdown leaves it running.
    auto job = db.ByID(job_id);
    if (job && job->Status == store::kStopped) rec.Outcome = kRunStopped;
  }
  rec.Error = run.Result || run.Ended == runner::Ending::Cut ? std::string() : run.Err;
  rec.EndedAt = now();
  rec.SessionID = run.SessionID;
  rec.CostUSD = run.CostUSD;
  // Without the first row (a write that failed) the whole record goes in now.
  if (rec.ID != 0) {
    if (auto r = db.UpdateStageRun(rec); !r) log::printf("[store] {}", r.error());
  } else if (auto r = db.AddStageRun(rec); !r) {
    log::printf("[store] {}", r.error());
  }
  return run;
}

int interruptUnfinishedRuns(store::Store& db) {
  auto n = db.ReplaceStageRunOutcome(kRunRunning, kRunInterrupted);
  if (!n) {
    log::printf("[store] {}", n.error());
    return 0;
  }
  return *n;
}

}  // namespace kep::orchestrator
