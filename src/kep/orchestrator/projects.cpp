#include "kep/orchestrator/orchestrator.h"

namespace kep::orchestrator {

// Not built yet.
Result<void> Orchestrator::runProject(const Context&, int64_t) { return failf("project planning is not built yet"); }
std::vector<protocol::RepoInfo> Orchestrator::projectRepos(std::string_view) { return {}; }
void Orchestrator::enqueueSlices(const Context&, const store::Job&, const linear::Issue*,
                                 const std::vector<std::string>&) {}

}  // namespace kep::orchestrator
