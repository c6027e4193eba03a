#include "kep/orchestrator/orchestrator.h"

namespace kep::orchestrator {

// Not built yet.
void Orchestrator::OnMerged(const Context&, const protocol::Event&) {}
void Orchestrator::markMerged(const Context&, std::string_view, bool) {}
void Orchestrator::sweepConflicts(const Context&) {}
Result<void> Orchestrator::StartRecovery(const Context&, std::string_view, std::string_view) {
  return failf("conflict recovery is not built yet");
}

}  // namespace kep::orchestrator
