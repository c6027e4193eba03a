#pragma once

// What `kep show`, `kep logs` and `kep status --json` share: finding a job by what a person
// types, and its cost.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kep/config/config.h"
#include "kep/store/store.h"

namespace kep::cli {

// The job a ref names: an issue identifier in any case, or a project id in any case.
std::optional<store::Job> findJob(store::Store& db, std::string_view ref);

// "unknown job %q", the failure for a ref that names no job.
Error unknownJob(std::string_view ref);

// The job's total agent cost in US dollars: the pipeline's running total when it keeps one,
// else the sum of the recorded runs (project planning).
double jobCost(store::Store& db, const store::Job& job);

// The name of the job's worktree (and the prefix of its run logs): the issue identifier in
// lower case, or the project's planning key.
std::string workspaceKey(const store::Job& job);

// Writes to standard output and flushes; a failed write (a full disk, a closed pipe) is an
// error naming the cause, so the command exits 1 instead of reporting success.
Result<void> writeOut(std::ostream& out, std::string_view data);

// "$0.0420"; what every cost shown to a person looks like.
std::string dollars(double usd);

// What a job waiting for the owner asked: the questions and the summary of the run that
// paused it, as its result recorded them (empty when that result is gone).
struct PendingQuestions {
  std::vector<std::string> Questions;
  std::string Summary;
};
PendingQuestions pendingQuestions(const config::Config& cfg, store::Store& db, const store::Job& job);

// `value` after `lead`, wrapped at spaces to `width` columns, each further line indented as
// far as the lead; its own line breaks are kept and control characters escaped. Ends with a
// line feed.
std::string wrapped(std::string_view lead, std::string_view value, size_t width);

}  // namespace kep::cli
