#include "kep/orchestrator/orchestrator.h"

#include "kep/base/log.h"
#include "kep/base/text.h"

namespace kep::orchestrator {

// Not built yet: the scheduler loop, the crash handling and shutdown.
Orchestrator::~Orchestrator() = default;
void Orchestrator::Start(const Context&) {}
void Orchestrator::Shutdown(Duration) {}
void Orchestrator::tick(const Context&) {}
void Orchestrator::execute(const Context&, int64_t) {}
void Orchestrator::crashed(const store::Job&, const Error&) {}
void Orchestrator::requeueCrashed(Time) {}
bool Orchestrator::stopAndWait(int64_t, Duration) { return true; }
bool Orchestrator::isRunning(int64_t) { return false; }
void Orchestrator::StopJob(const Context&, std::string_view, std::string_view) {}

std::optional<store::Job> Orchestrator::EnqueueIssue(std::string_view ref, std::string_view agent_session_id,
                                                     std::string_view source) {
  std::string upper = text::upper(ref);
  auto job = store_.Enqueue(store::kIssue, upper, agent_session_id);
  if (job) {
    log::printf("[scheduler] queued {} ({})", upper, source);
  } else {
    log::printf("[scheduler] {} already active ({})", ref, source);
  }
  return job;
}

std::optional<store::Job> Orchestrator::ClaimAndEnqueue(const Context& ctx, std::string_view ref,
                                                        std::string_view source) {
  auto lease = relay_.Claim(ctx, text::upper(ref));
  if (!lease) {
    log::printf("[scheduler] {}: couldn't lease it from the relay: {}", ref, lease.error());
    return std::nullopt;
  }
  if (lease->Granted) return EnqueueIssue(ref, "", source);
  log::printf("[scheduler] {} is already being built by {}", ref, lease->Holder);
  return std::nullopt;
}

void Orchestrator::release(const Context& ctx, std::string_view ref) {
  auto released = relay_.Release(ctx, ref);
  if (!released) log::printf("[scheduler] releasing {}: {}", ref, released.error());
}

std::optional<store::Job> Orchestrator::EnqueueProject(std::string_view project_id, std::string_view source) {
  auto job = store_.Enqueue(store::kProject, project_id, "");
  if (job) log::printf("[scheduler] queued project {} ({})", project_id, source);
  return job;
}

}  // namespace kep::orchestrator
