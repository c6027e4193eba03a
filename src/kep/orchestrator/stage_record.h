#pragma once

// The record of one agent run in the state store, read by `kep show` and `kep logs`.

#include <string_view>

#include "kep/runner/runner.h"
#include "kep/store/store.h"

namespace kep::orchestrator {

// Records a finished run of req.Stage for the job: outcome ("error" without a result), why
// not, times, conversation, cost and run name. A failure to write is logged, never fatal:
// the record only informs.
void recordStageRun(store::Store& db, int64_t job_id, const runner::Request& req, std::string_view reason,
                    store::Time started, store::Time ended, const runner::Run& run);

}  // namespace kep::orchestrator
