#include "kep/orchestrator/orchestrator.h"

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/protocol/json.h"

namespace kep::orchestrator {

namespace {

// Linear expects a first activity soon after a delegation; the worktree and the set-up hook
// can take longer than that before the first stage says anything.
constexpr std::string_view kQueuedThought = "Queued; starting shortly.";

bool isStop(const protocol::Event& event) {
  return event.Signal == "stop" || text::lower(text::trim(event.Text)) == "stop";
}

}  // namespace

Result<void> Orchestrator::Dispatch(const Context& ctx, const protocol::Event& event) {
  if (event.Kind == "delegated") {
    bool has_session = !event.AgentSessionID.empty();
    auto job = EnqueueIssue(event.Issue, event.AgentSessionID,
                            has_session ? "linear delegation" : "a slice dispatched to this repo");
    // A refused write is no "already active": the delegation must come again, not be lost.
    if (!job && !is(job.error(), store::ErrActive)) return kep::fail(job.error());
    if (!has_session) return {};
    // Posted by the poster's worker: a slow Linear must not hold up the events behind this one.
    if (job) {
      poster_.post({event.AgentSessionID, std::string(kThought), std::string(kQueuedThought), true});
    } else {
      poster_.post({event.AgentSessionID, std::string(kThought), event.Issue + " is already in the pipeline.", false});
    }
    return {};
  }
  if (event.Kind == "prompted") {
    std::optional<store::Job> job;
    if (!event.AgentSessionID.empty()) job = store_.BySession(event.AgentSessionID);
    if (!job) job = store_.ByRef(store::kIssue, event.Issue);
    if (!job) return {};
    if (isStop(event)) return StopJob(ctx, job->Ref, "Linear");
    return Answer(ctx, *job, event.Text, "linear");
  }
  if (event.Kind == "commented") {
    auto job = store_.ByRef(store::kIssue, event.Issue);
    if (job && job->Status == store::kWaitingInput && job->AgentSessionID.empty()) {
      return Answer(ctx, *job, event.Text, "linear");
    }
    return {};
  }
  if (event.Kind == "project_planned") {
    // A failure to encode must not lose the project: it is queued all the same.
    try {
      auto repos = nlohmann::ordered_json::array();
      for (const auto& repo : event.Repos) repos.push_back(protocol::toJSON(repo));
      auto stored = store_.Set("project." + event.ProjectID + ".repos",
                               repos.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      if (!stored) return kep::fail(stored.error());
    } catch (const std::exception& e) {
      log::printf("[relay] encoding the repos of project {}: {}", event.ProjectID, e.what());
    }
    auto job = EnqueueProject(event.ProjectID, "linear project planned");
    if (!job && !is(job.error(), store::ErrActive)) return kep::fail(job.error());
    return {};
  }
  if (event.Kind == "merged") return OnMerged(ctx, event);
  log::printf("[relay] ignoring unknown event {}", text::quote(event.Kind));
  return {};
}

}  // namespace kep::orchestrator
