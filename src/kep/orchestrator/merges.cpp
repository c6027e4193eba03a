#include <chrono>
#include <string>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/orchestrator/orchestrator.h"
#include "kep/orchestrator/refs.h"
#include "kep/statemachine/names.h"
#include "kep/workspace/workspace.h"

namespace kep::orchestrator {

namespace {

namespace sm = statemachine;

// Longer than the agent's kill grace (30 s after SIGTERM), so an agent that ignores SIGTERM
// is gone by the time the wait ends.
constexpr Duration kStopWait = std::chrono::seconds(45);

bool sameRepo(std::string_view a, std::string_view b) { return text::lower(a) == text::lower(b); }

std::string reasonKey(int64_t id) { return fmt::format("job.{}.reason", id); }
std::string recoveringKey(int64_t id) { return fmt::format("job.{}.recovering", id); }

}  // namespace

Result<void> Orchestrator::OnMerged(const Context& ctx, const protocol::Event& event) {
  const bool this_repo = event.Repo.empty() || sameRepo(event.Repo, cfg_.GitHubRepo);
  if (auto r = markMerged(ctx, event.Branch, this_repo); !r) return r;
  if (this_repo) requestSweep(ctx);
  return {};
}

Result<void> Orchestrator::markMerged(const Context& ctx, std::string_view branch, bool this_repo) {
  auto identifier = identifierFromBranch(branch);
  if (!identifier) {
    log::printf("[conflicts] merged branch {} names no issue", text::quote(branch));
  } else if (this_repo) {
    if (auto job = store_.ByRef(store::kIssue, *identifier)) {
      // A hand merge can land while the job's task still runs (a recovery, say). The task is
      // stopped and its agents gone before the worktree goes, or they would go on writing
      // into a deleted folder, orphaned.
      bool can_remove = true;
      if (isRunning(job->ID)) {
        log::printf("[conflicts] {} merged while its job runs; stopping it first", *identifier);
        if (!stopAndWait(job->ID, kStopWait)) {
          log::printf("[conflicts] {}: its job is still running after {}; its workspace stays", *identifier,
                      text::duration(kStopWait));
          can_remove = false;
        }
      }
      if (auto r = store_.Update(job->ID, {.Status = std::string(store::kDone)}); !r) {
        log::printf("[store] {}: recording the merge: {}", *identifier, r.error());
        return r;
      }
      releaseJob(ctx, *job);
      auto issue = linear_.Issue(ctx, *identifier);
      notify(ctx, *job, "Merged. " + *identifier + " is Done.", issue ? &*issue : nullptr, false, kResponse, false);
      if (can_remove) {
        if (auto removed = workspace::Remove(ctx, cfg_, *identifier); !removed) {
          log::printf("[workspace] {}: {}", *identifier, removed.error());
        }
      }
    }
  }

  // Any merge may have finished a blocker, in this repository or another.
  for (const store::Job& waiting : store_.List({std::string(store::kWaitingDeps)})) {
    if (auto r = store_.Update(waiting.ID, {.Status = std::string(store::kQueued)}); !r) {
      log::printf("[store] {}: {}", waiting.Ref, r.error());
      return r;
    }
    log::printf("[scheduler] {}: a pull request merged; testing its blockers again", waiting.Ref);
  }
  return {};
}

void Orchestrator::requestSweep(const Context& ctx) {
  std::lock_guard lock(sweep_mu_);
  if (sweeping_) {
    // However many merges arrive meanwhile, one more sweep covers them all.
    sweep_again_ = true;
    return;
  }
  // sweeping_ is false only after the last task left its final locked section, so this join
  // returns at once.
  if (sweeper_.joinable()) sweeper_.join();
  sweeping_ = true;
  sweeper_ = std::jthread([this, ctx] {
    for (;;) {
      sweepConflicts(ctx);
      std::lock_guard again(sweep_mu_);
      if (!sweep_again_ || ctx.done()) {
        sweep_again_ = false;
        sweeping_ = false;
        sweep_idle_.notify_all();
        return;
      }
      sweep_again_ = false;
    }
  });
}

bool Orchestrator::waitSweeps(Duration timeout) {
  std::unique_lock lock(sweep_mu_);
  return sweep_idle_.wait_for(lock, timeout, [this] { return !sweeping_; });
}

void Orchestrator::sweepConflicts(const Context& ctx) {
  for (const store::Job& job : store_.List({std::string(store::kInPR)})) {
    if (ctx.done()) return;
    if (job.Kind != store::kIssue) continue;
    auto issue = linear_.Issue(ctx, job.Ref);
    if (!issue) continue;
    if (!isIssueIdentifier(issue->Identifier)) {
      log::printf("[conflicts] {}: Linear names it {}; skipped", job.Ref, text::quote(issue->Identifier));
      continue;
    }
    const std::string& id = issue->Identifier;
    std::string branch = workspace::ResolveBranch(ctx, cfg_.Repo, id, issue->Title);
    auto found = github_.Conflicting(ctx, branch);
    if (!found) {
      log::printf("[conflicts] {}: {}", id, found.error());
    } else if (!found->PR) {
      log::printf("[conflicts] {}: no open PR", id);
    } else if (found->Conflicting) {
      const auto number = found->PR->Number;
      log::printf("[conflicts] {}: PR #{} conflicts with main", id, number);
      // GitHub may have taken a minute; a stop, a merge or a new run meanwhile wins.
      if (auto current = store_.ByID(job.ID); !current || current->Status != store::kInPR) {
        log::printf("[conflicts] {}: no longer waiting in a PR; left alone", id);
        continue;
      }
      if (auto started = StartRecovery(ctx, id, fmt::format("main moving past PR #{}", number)); !started) {
        log::printf("[conflicts] {}: {}", id, started.error());
      }
    } else {
      log::printf("[conflicts] {}: PR #{} merges cleanly", id, found->PR->Number);
    }
  }
}

Result<void> Orchestrator::StartRecovery(const Context& ctx, std::string_view identifier, std::string_view finder) {
  const std::string id = text::upper(identifier);
  // The identifier may come from the command line; it names a branch and a worktree later.
  if (!isIssueIdentifier(id)) return failf("{} is not an issue identifier", text::quote(identifier));

  std::optional<store::Job> job = store_.ByRef(store::kIssue, id);
  if (!job) {
    auto queued = EnqueueIssue(id, "", finder);
    if (!queued) return is(queued.error(), store::ErrActive) ? Result<void>{} : kep::fail(queued.error());
    job = std::move(*queued);
  }
  auto issue = linear_.Issue(ctx, id);
  if (!issue) return kep::fail(issue.error());

  const int returns = job->Returns + 1;
  if (returns > cfg_.MaxReturns) {
    return this->fail(ctx, *job, &*issue,
                      fmt::format("its branch conflicts with main again after {} returns; resolve it by hand",
                                  job->Returns));
  }

  if (auto r = linear_.AddLabel(ctx, *issue, std::string(sm::kLabelConflicts)); !r) return r;
  if (auto r = linear_.RemoveLabel(ctx, *issue, std::string(sm::kLabelQAPassed)); !r) return r;
  if (issue->State != sm::kStateInProgress) {
    if (auto r = linear_.SetState(ctx, *issue, std::string(sm::kStateInProgress)); !r) return r;
  }

  if (auto r = store_.Set(reasonKey(job->ID), "conflicts"); !r) return r;
  if (auto r = store_.Set(recoveringKey(job->ID), "1"); !r) return r;

  // Read the status now, not at the top: the pre-review check calls this from the job's own
  // running pipeline, which must keep its `running` to pick the override up.
  store::JobChange change{.Override = std::string(sm::kStageResolve), .Returns = returns};
  auto current = store_.ByID(job->ID);
  if (!current || current->Status != store::kRunning) change.Status = std::string(store::kQueued);
  if (auto r = store_.Update(job->ID, change); !r) return r;

  notify(ctx, *job,
         fmt::format("⚠️ {}'s branch now conflicts with main (found by {}). Recovering: the architect decides how to "
                     "combine the changes, then developer, QA and reviewer.",
                     id, finder),
         &*issue, true, kThought, false);
  return {};
}

}  // namespace kep::orchestrator
