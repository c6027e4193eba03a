#include "kep/orchestrator/orchestrator.h"

namespace kep::orchestrator {

// Not built yet.
Result<void> Orchestrator::runIssue(const Context&, int64_t) { return failf("the issue pipeline is not built yet"); }
runner::Run Orchestrator::runIssueStage(const Context&, const store::Job&, const linear::Issue&, const std::string&,
                                        const workspace::Workspace&, bool, const std::string&) {
  runner::Run run;
  run.Err = "the issue pipeline is not built yet";
  return run;
}
runner::Run Orchestrator::stage(const Context& ctx, const store::Job&, runner::Request req) { return agent_(ctx, req); }
bool Orchestrator::blockersMerged(const Context&, const store::Job&, const linear::Issue&) { return true; }
std::vector<protocol::RepoInfo> Orchestrator::teamRepos(const Context&, std::string_view) { return {}; }

}  // namespace kep::orchestrator
