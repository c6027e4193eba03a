#include "kep/orchestrator/orchestrator.h"

namespace kep::orchestrator {

// Not built yet.
void Orchestrator::Dispatch(const Context&, const protocol::Event&) {}

}  // namespace kep::orchestrator
