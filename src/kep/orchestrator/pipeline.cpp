#include "kep/orchestrator/orchestrator.h"

#include <algorithm>
#include <charconv>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/brief/brief.h"
#include "kep/orchestrator/narrator.h"
#include "kep/orchestrator/stage_record.h"
#include "kep/statemachine/statemachine.h"

namespace kep::orchestrator {
namespace {

namespace sm = statemachine;

// How long Ensure's fetch of origin stands in for the pre-review check's own fetch of main.
// Without a slow set-up hook the check follows the fetch within milliseconds.
constexpr std::chrono::milliseconds kFetchStillFresh{1000};

std::string jobKey(int64_t id, std::string_view name) { return fmt::format("job.{}.{}", id, name); }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The stage run next when the outcome is accepted; empty leaves it to the issue's state.
std::string overrideAfter(std::string_view stage, std::string_view outcome) {
  if (outcome == sm::kOutcomePlanWrong) return std::string(sm::kStageArchitect);
  if (stage == sm::kStageQA && outcome == sm::kOutcomeDefects) return std::string(sm::kStageDeveloper);
  if (stage == sm::kStageResolve && outcome == sm::kOutcomeReady) return std::string(sm::kStageUpdate);
  if (stage == sm::kStageUpdate && outcome == sm::kOutcomeBuilt) return std::string(sm::kStageQA);
  return "";
}

// Why the stage after this outcome runs.
std::string reasonAfter(std::string_view outcome) {
  if (outcome == sm::kOutcomeDefects) return std::string(brief::kReasonQADefects);
  if (outcome == sm::kOutcomeChangesRequested) return std::string(brief::kReasonReviewChanges);
  if (outcome == sm::kOutcomePlanWrong) return std::string(brief::kReasonPlanWrong);
  return std::string(brief::kReasonFirst);
}

// Trips back that count against MaxReturns: to the developer, and to the architect (a plan
// found wrong), or the two could hand the issue back and forth for ever, a paid run each time.
bool isReturn(std::string_view stage, std::string_view outcome) {
  return (stage == sm::kStageQA && outcome == sm::kOutcomeDefects) ||
         (stage == sm::kStageReviewer && outcome == sm::kOutcomeChangesRequested) ||
         outcome == sm::kOutcomePlanWrong;
}

std::string sortedFindings(std::vector<std::string> findings) {
  std::sort(findings.begin(), findings.end());  // std::string compares bytes as unsigned
  return text::join(findings, " | ");
}

// Adds one run's cost to the job's running total, kept as decimal US dollars; returns the total.
double addCost(store::Store& db, int64_t id, double cost) {
  std::string key = jobKey(id, "cost");
  std::string stored = db.Get(key);
  double total = 0;
  if (!stored.empty()) {
    auto parsed = std::from_chars(stored.data(), stored.data() + stored.size(), total);
    if (parsed.ec != std::errc{}) total = 0;
  }
  if (cost > 0) {
    total += cost;
    db.Set(key, fmt::format("{:.6f}", total));
  }
  return total;
}

// An outcome the stage doesn't have would be taken as reported and leave the issue where it
// stands, so the same stage would run again and again: it counts as no result instead.
void refuseForeignOutcome(std::string_view stage, runner::Run& run) {
  if (!run.Result) return;
  auto allowed = sm::Outcomes(stage);
  if (std::find(allowed.begin(), allowed.end(), run.Result->Outcome) != allowed.end()) return;
  std::vector<std::string> names(allowed.begin(), allowed.end());
  run.Err = fmt::format("outcome {} is not one of {}", text::quote(run.Result->Outcome), text::join(names, ", "));
  run.Result.reset();
}

}  // namespace

Result<void> Orchestrator::runIssue(const Context& ctx, int64_t id) {
  bool retrying = false;
  std::string problem;
  // The issue as the verification of an accepted outcome read it, moments before the next
  // iteration would read it again; only this loop's own notice and store writes come between.
  std::optional<linear::Issue> verified;
  while (true) {
    if (ctx.done()) return {};
    auto job = store_.ByID(id);
    // A stop, or a failure written from inside the loop (the pre-review check's recovery
    // past MaxReturns), ends it.
    if (!job || job->Status == store::kStopped || job->Status == store::kFailed) return {};

    Result<linear::Issue> issue = verified ? Result<linear::Issue>(std::move(*verified))
                                           : linear_.Issue(ctx, job->Ref);
    verified.reset();
    if (!issue) return kep::fail(wrap(issue.error(), "reading {}", job->Ref));

    // Slices an earlier run could not place come first: the split is settled, only they are not.
    if (auto kept = keptSlices(id)) {
      auto goes_on = placeSlices(ctx, *job, &*issue, kept->all, kept->left);
      if (!goes_on) return kep::fail(goes_on.error());
      if (!*goes_on) return {};
      continue;
    }

    sm::Step step = sm::Next(*issue, job->Override);
    switch (step.Kind) {
      case sm::StepNeedsInput:
        return store_.Update(id, {.Status = std::string(store::kWaitingInput)});
      case sm::StepInPR:
        return store_.Update(id, {.Status = std::string(store::kInPR)});
      case sm::StepDone: {
        if (auto r = store_.Update(id, {.Status = std::string(store::kDone)}); !r) return r;
        auto [after, cancel] = afterOutcome();
        auto removed = workspace::Remove(after, cfg_, issue->Identifier);
        if (!removed) log::printf("[workspace] {}: {}", job->Ref, removed.error());
        releaseJob(after, *job);
        return {};
      }
      case sm::StepUnhandled: {
        if (auto r = store_.Update(id, {.Status = std::string(store::kStopped), .Note = step.Reason}); !r) return r;
        auto [after, cancel] = afterOutcome();
        releaseJob(after, *job);
        notify(after, *job, "Stopped: " + step.Reason + ".", &*issue, true, kError, false);
        return {};
      }
      case sm::StepRun:
        break;
    }
    const std::string stage_name = step.Stage;

    if (stage_name == sm::kStageDeveloper) {
      auto free = blockersMerged(ctx, *job, *issue);
      if (!free) return kep::fail(free.error());
      if (!*free) return {};
    }

    auto ws = workspace::Ensure(ctx, cfg_, issue->Identifier, issue->Title, job->Slot);
    if (!ws) return kep::fail(ws.error());

    // A branch with nothing of its own cannot conflict, and merge-tree on it would only cost time.
    if (stage_name == sm::kStageReviewer && workspace::CommitsAhead(ctx, *ws) > 0 &&
        workspace::ConflictsWithMain(ctx, *ws, kFetchStillFresh)) {
      auto started = StartRecovery(ctx, issue->Identifier, "the pre-review check");
      if (!started) return started;
      continue;
    }

    Taken taken;
    runner::Run run = runIssueStage(ctx, *job, *issue, stage_name, *ws, retrying, problem, taken);
    int strays = workspace::KillStrays(*ws);
    if (strays > 0) log::printf("[workspace] {}: ended {} leftover process(es)", job->Ref, strays);
    problem.clear();
    double total = addCost(store_, id, run.CostUSD);

    if (ctx.done()) return {};

    const std::string outcome = runOutcome(run);
    store_.PushHistory(id, stage_name + ":" + outcome);
    store_.ClearCrashes(id);
    // Only now has the run that used the answer and the reason recorded what it did.
    settleTaken(id, taken);
    log::printf("[orchestrator] {}: {} → {} (${:.4f}, ${:.4f} so far)", job->Ref, stage_name, outcome, run.CostUSD,
                total);
    // The repository itself is not set up for the stage: every retry would fail the same way.
    if (run.Ended == runner::Ending::SetUp) return fail(ctx, *job, &*issue, run.Err);

    if (!run.Result) {
      if (retrying) return fail(ctx, *job, &*issue, fmt::format("{} produced no result twice: {}", stage_name, run.Err));
      problem = "the previous run ended without a structured result (" + run.Err + ")";
      store_.Update(id, {.Override = stage_name});
      retrying = true;
      continue;
    }
    const runner::Result& result = *run.Result;

    if (outcome == sm::kOutcomeNeedsInput) return pause(ctx, *job, &*issue, stage_name, run);

    auto fresh = linear_.Issue(ctx, job->Ref);
    if (!fresh) return kep::fail(wrap(fresh.error(), "reading {}", job->Ref));
    std::string mismatch = sm::CheckTransition(stage_name, outcome, *fresh);
    if (!mismatch.empty()) {
      if (retrying) {
        return fail(ctx, *job, &*fresh,
                    fmt::format("{} reported {} but {}", stage_name, text::quote(outcome), mismatch));
      }
      store_.Update(id, {.Override = stage_name});
      retrying = true;
      problem = mismatch;
      continue;
    }
    retrying = false;
    problem.clear();

    if (outcome == sm::kOutcomeSplit) {
      auto goes_on = enqueueSlices(ctx, *job, &*fresh, result.SliceIssues());
      if (!goes_on) return kep::fail(goes_on.error());
      if (*goes_on) continue;
      return {};
    }

    if (isReturn(stage_name, outcome)) {
      std::string findings = sortedFindings(result.Findings);
      int returns = job->Returns + 1;
      if (!findings.empty() && findings == job->LastFindings) {
        return fail(ctx, *job, &*fresh, "the same findings came back twice: " + findings);
      }
      if (returns > cfg_.MaxReturns) {
        return fail(ctx, *job, &*fresh,
                    fmt::format("{} returns to the developer and it still isn't passing", returns - 1));
      }
      store_.Update(id, {.Returns = returns, .LastFindings = findings});
    }

    store_.Set(jobKey(id, "reason"), reasonAfter(outcome));
    store_.Update(id, {.Stage = stage_name, .Override = overrideAfter(stage_name, outcome)});

    if (stage_name == sm::kStageReviewer && outcome == sm::kOutcomeBlocked) {
      if (auto r = store_.Update(id, {.Status = std::string(store::kStopped), .Note = result.Summary}); !r) return r;
      auto [after, cancel] = afterOutcome();
      releaseJob(after, *job);
      notify(after, *job, "Review can't finish on its own: " + result.Summary, &*fresh, true, kError, false);
      return {};
    }
    if (stage_name == sm::kStageReviewer && outcome == sm::kOutcomeClean) {
      if (auto r = store_.Update(id, {.Status = std::string(store::kInPR)}); !r) return r;
      std::string pr = result.PRURL.empty() ? "(PR link in the issue)" : result.PRURL;
      log::printf("[orchestrator] {}: in PR, ready for you to merge: {}", job->Ref, text::printable(pr));
      auto [after, cancel] = afterOutcome();
      store_.Set(jobKey(id, "recovering"), "");
      if (auto again = linear_.Issue(after, job->Ref)) {
        auto removed = linear_.RemoveLabel(after, *again, std::string(sm::kLabelConflicts));
        if (!removed) log::printf("[linear] {}: {}", job->Ref, removed.error());
      }
      std::vector<std::string> history = job->History;
      if (auto now_job = store_.ByID(id)) history = now_job->History;
      notify(after, *job,
             fmt::format("✅ **Ready for you to merge**: {}\n{}\nStages: {}", pr, result.Summary,
                         text::join(history, " → ")),
             &*fresh, true, kResponse, false);
      return {};
    }
    notify(ctx, *job, fmt::format("**{}** → {}. {}", stage_name, outcome, result.Summary), &*fresh, false, kThought,
           false);
    verified = std::move(*fresh);
  }
}

runner::Run Orchestrator::runIssueStage(const Context& ctx, const store::Job& job, const linear::Issue& issue,
                                        const std::string& stage_name, const workspace::Workspace& ws,
                                        bool retrying, const std::string& problem, Taken& taken) {
  taken = {};
  std::optional<PendingAnswer> answer = pendingAnswer(job.ID);

  std::string reason;
  bool stored_reason = false;
  if (retrying) {
    reason = brief::kReasonRetry;
  } else if (answer) {
    reason = brief::kReasonAnswered;
  } else {
    reason = pendingReason(job.ID);
    stored_reason = true;
  }
  if (reason == brief::kReasonFirst &&
      (issue.Has(sm::kLabelConflicts) || store_.Get(jobKey(job.ID, "recovering")) == "1")) {
    reason = brief::kReasonConflicts;
  }

  std::string pr_url;
  if (stage_name == sm::kStageReviewer || stage_name == sm::kStageResolve) {
    auto pr = github_.OpenPR(ctx, ws.Branch);
    if (pr && *pr) pr_url = (*pr)->URL;
  }

  auto token = linear_.Token(ctx);
  if (!token) {
    runner::Run none;
    none.Err = token.error().message();
    return none;
  }

  store_.Update(job.ID, {.Stage = stage_name});

  std::string why;
  if (reason != brief::kReasonFirst) {
    std::string words = reason;
    std::replace(words.begin(), words.end(), '_', ' ');
    why = " (" + words + ")";
  }
  notify(ctx, job, fmt::format("Starting **{}**{}.", stage_name, why), &issue, false, kThought, true);

  runner::Request req;
  req.StateDir = cfg_.StateDir;
  req.RelayURL = cfg_.RelayURL;
  req.ClaudeBin = cfg_.ClaudeBin;
  req.StageTimeout = cfg_.StageTimeout;
  req.Stage = stage_name;
  req.Dir = ws.Dir;
  req.Env = ws.Env;
  req.Token = *token;
  req.RunName = fmt::format("{}-{}-{}", ws.Key, stage_name, store::toMillis(now()));
  req.ExtraTools = workspace::AllowedTools(cfg_);
  req.MaxBudgetUSD = cfg_.MaxBudgetUSD;

  if (answer && answer->Mode == "resume" && !job.SessionID.empty()) {
    req.Prompt = brief::Resume(answer->Text);
    req.Resume = job.SessionID;
  } else {
    brief::Input in;
    in.Identifier = issue.Identifier;
    in.Title = issue.Title;
    in.Worktree = ws.Dir;
    in.Branch = ws.Branch;
    in.Reason = reason;
    in.Problem = problem;
    if (answer) in.OwnerAnswer = answer->Text;
    in.PRURL = pr_url;
    in.Extra = workspace::Brief(cfg_, ws);
    if (stage_name == sm::kStageArchitect) {
      for (const auto& r : teamRepos(ctx, issue.TeamKey)) {
        in.Repos.push_back({.Repo = r.Repo, .Alias = r.Alias, .Description = r.Description, .Teams = r.Teams});
      }
    }
    req.Prompt = brief::For(stage_name, in);
  }
  taken = {.answer = answer.has_value(), .reason = stored_reason};
  const auto env = req.Env;
  return runRecorded(store_, job.ID, std::move(req), reason, now_, [&](runner::Request r) {
    runner::Run run = stage(ctx, job, std::move(r));
    refuseForeignOutcome(stage_name, run);
    // Redacted before the record is completed: agent text reaches the store and the owner.
    redactRun(run, env);
    return run;
  });
}

runner::Run Orchestrator::stage(const Context& ctx, const store::Job& job, runner::Request req) {
  std::string session = job.AgentSessionID;
  if (auto current = store_.ByID(job.ID)) session = current->AgentSessionID;
  if (cfg_.LinearActivity != "steps" || session.empty()) return agent_(ctx, req);
  Narrator narrator(job.Ref, req.Dir, secretsOf(req.Env), linearPoster(linear_, session), narrate_interval_);
  auto stop = narrator.start(ctx);
  req.Step = narrator.stepFunc();
  runner::Run run = agent_(ctx, req);
  // The last steps are shown before the caller posts the stage's outcome.
  stop();
  return run;
}

Result<bool> Orchestrator::blockersMerged(const Context& ctx, const store::Job& job, const linear::Issue& issue) {
  std::vector<std::string> open;
  for (const auto& b : issue.BlockedBy) {
    if (b.StateType != "completed" && b.StateType != "canceled") open.push_back(b.Identifier);
  }
  if (open.empty()) return true;
  std::string list = text::join(open, ", ");
  std::string note = "blocked by " + list;
  // A merge puts the job back in the queue to look again, so the status read here is
  // `running`; the kept note tells whether the owner already heard about these blockers.
  bool told = job.Status == store::kWaitingDeps || job.Note == note;
  if (auto r = store_.Update(job.ID, {.Status = std::string(store::kWaitingDeps), .Note = note}); !r) {
    return kep::fail(r.error());
  }
  if (!told) notify(ctx, job, "Waiting for " + list + " to be merged before building.", &issue, false, kThought, false);
  log::printf("[orchestrator] {}: waiting for {}", job.Ref, list);
  return false;
}

std::vector<protocol::RepoInfo> Orchestrator::teamRepos(const Context& ctx, std::string_view team_key) {
  auto repos = relay_.ListRepos(ctx);
  if (!repos) {
    log::printf("[scheduler] reading the repo registry: {}", repos.error());
    return {};
  }
  std::string key = text::upper(team_key);
  std::vector<protocol::RepoInfo> out;
  for (auto& r : *repos) {
    if (contains(r.Teams, key)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kep::orchestrator
