#pragma once

// The record of one agent run in the state store, read by `kep show` and `kep logs`. It is
// written as the run starts and completed when it ends, so that a run cut short by the death
// of this process (kill -9) still leaves its record, and its cost, behind.

#include <functional>
#include <string>
#include <string_view>

#include "kep/runner/runner.h"
#include "kep/store/store.h"

namespace kep::orchestrator {

// Outcomes a record holds beside the stages' own.
inline constexpr std::string_view kRunRunning = "running";          // started, not ended yet
inline constexpr std::string_view kRunStopped = "stopped";          // the owner stopped the job
inline constexpr std::string_view kRunInterrupted = "interrupted";  // kep ended during the run
inline constexpr std::string_view kRunTimedOut = "timed_out";       // the stage's time limit ended it
inline constexpr std::string_view kRunError = "error";              // it ended without a result

// The outcome a finished run is known by: the reported one, else how it ended (a run the
// job's context cut is `interrupted` until the record learns it was a stop).
std::string runOutcome(const runner::Run& run);

// Runs `agent` for req with the record of the run kept from its start to its end: the cost
// reported along the way is kept in it, and the ending says what the run was (its outcome;
// `stopped` when the job's context was cut by a stop, `interrupted` when by a shutdown;
// `timed_out`; `error`). A failure to write is logged, never fatal: the record only informs.
runner::Run runRecorded(store::Store& db, int64_t job_id, runner::Request req, std::string_view reason,
                        const std::function<store::Time()>& now,
                        const std::function<runner::Run(runner::Request)>& agent);

// Gives the runs an earlier process left `running` (it died during them) the outcome
// `interrupted`; how many there were. For start-up, before any run starts.
int interruptUnfinishedRuns(store::Store& db);

}  // namespace kep::orchestrator
