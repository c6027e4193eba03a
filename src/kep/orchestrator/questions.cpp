#include "kep/orchestrator/orchestrator.h"

namespace kep::orchestrator {

// Not built yet.
Result<void> Orchestrator::pause(const Context&, const store::Job&, const linear::Issue*, std::string_view,
                                 const runner::Run&) {
  return failf("questions are not built yet");
}
void Orchestrator::Answer(const Context&, const store::Job&, std::string_view, std::string_view) {}
std::optional<PendingAnswer> Orchestrator::takeAnswer(int64_t) { return std::nullopt; }
std::string Orchestrator::takeReason(int64_t) { return "first"; }

}  // namespace kep::orchestrator
