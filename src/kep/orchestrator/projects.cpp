#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kep/base/json_read.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/brief/brief.h"
#include "kep/linear/queries.h"
#include "kep/orchestrator/orchestrator.h"
#include "kep/orchestrator/refs.h"
#include "kep/orchestrator/stage_record.h"
#include "kep/protocol/json.h"
#include "kep/statemachine/names.h"
#include "kep/workspace/workspace.h"

namespace kep::orchestrator {

namespace {

namespace sm = statemachine;

constexpr std::string_view kUnresolved = "unresolved";

std::string slicesKey(int64_t id) { return fmt::format("job.{}.slices", id); }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<brief::RepoInfo> briefRepos(const std::vector<protocol::RepoInfo>& repos) {
  std::vector<brief::RepoInfo> out;
  out.reserve(repos.size());
  for (const auto& r : repos) out.push_back({.Repo = r.Repo, .Alias = r.Alias, .Description = r.Description, .Teams = r.Teams});
  return out;
}

// The slices kep can act on, upper-cased, in the agent's order; anything else is logged once.
std::vector<std::string> usableSlices(std::string_view parent, const std::vector<std::string>& slices) {
  std::vector<std::string> out;
  for (const std::string& s : slices) {
    if (!isIssueIdentifier(s)) {
      log::printf("[scheduler] split of {}: slice {} is not an issue identifier; skipped", parent,
                  text::quote(s.size() > 80 ? s.substr(0, 80) + "..." : s));
      continue;
    }
    out.push_back(text::upper(s));
  }
  return out;
}

}  // namespace

Result<void> Orchestrator::runProject(const Context& ctx, int64_t id) {
  auto job = store_.ByID(id);
  if (!job || job->Status == store::kStopped) return {};
  const std::string project_id = job->Ref;
  // The id names the worktree, its branch and the run's log files; the relay sent it.
  if (!text::isPlainIdentifier(project_id)) {
    std::string note = fmt::format("project id {} is not a plain identifier", text::quote(project_id));
    log::printf("[scheduler] {}", note);
    return store_.Update(id, {.Status = std::string(store::kFailed), .Note = note});
  }
  const std::string key = projectKey(project_id);

  // The planning is done; only the slices an earlier run could not place are left.
  if (auto kept = keptSlices(id)) {
    if (auto placed = placeSlices(ctx, *job, nullptr, kept->all, kept->left); !placed) return kep::fail(placed.error());
    if (auto removed = workspace::Remove(ctx, cfg_, key); !removed) {
      log::printf("[workspace] {}: {}", key, removed.error());
    }
    return {};
  }

  jsonread::Json data;
  if (auto r = linear_.Query(ctx, linear::kProjectQuery, jsonread::Json{{"id", project_id}}, &data); !r) {
    return kep::fail(wrap(r.error(), "reading project {}", project_id));
  }
  auto project = linear::decodeProject(data);
  if (!project) return kep::fail(wrap(project.error(), "reading project {}", project_id));

  auto ws = workspace::Ensure(ctx, cfg_, key, project->Name, job->Slot);
  if (!ws) return kep::fail(ws.error());
  auto token = linear_.Token(ctx);
  if (!token) return kep::fail(token.error());

  auto answer = pendingAnswer(id);
  notify(ctx, *job, "Planning project **" + project->Name + "**.", nullptr, false, kThought, false);

  runner::Request req;
  req.StateDir = cfg_.StateDir;
  req.RelayURL = cfg_.RelayURL;
  req.ClaudeBin = cfg_.ClaudeBin;
  req.StageTimeout = cfg_.StageTimeout;
  req.Stage = std::string(sm::kStageArchitect);
  req.Dir = ws->Dir;
  req.Env = ws->Env;
  req.Token = *token;
  req.RunName = fmt::format("{}-architect-{}", ws->Key, store::toMillis(now_()));
  req.ExtraTools = workspace::AllowedTools(cfg_);
  req.MaxBudgetUSD = cfg_.MaxBudgetUSD;
  if (answer && answer->Mode == "resume" && !job->SessionID.empty()) {
    req.Prompt = brief::Resume(answer->Text);
    req.Resume = job->SessionID;
  } else {
    brief::Input in{.Worktree = ws->Dir,
                    .Branch = ws->Branch,
                    .Extra = workspace::Brief(cfg_, *ws),
                    .Repos = briefRepos(projectRepos(project_id))};
    req.Prompt = brief::Project(project->Name, project->URL, in);
    if (answer) req.Prompt += "\n\nThe owner answered your earlier questions:\n\n> " + answer->Text;
  }

  const auto env = req.Env;
  runner::Run run = runRecorded(store_, id, std::move(req), answer ? brief::kReasonAnswered : brief::kReasonFirst, now_,
                                [&](runner::Request r) {
                                  runner::Run done = agent_(ctx, r);
                                  redactRun(done, env);
                                  return done;
                                });
  // A stop already wrote its status; a shutdown leaves the job to be queued again (with the
  // answer, which only a run that records its outcome uses up).
  if (ctx.done()) return {};

  const std::string outcome = runOutcome(run);
  store_.PushHistory(id, "architect:" + outcome);
  store_.ClearCrashes(id);
  settleTaken(id, {.answer = answer.has_value()});

  if (outcome == sm::kOutcomeNeedsInput) {
    // A project has no agent session and no issue, and the notice logs only its first line:
    // without these lines the owner could not know what to answer.
    const auto& questions = run.Result->Questions;
    for (size_t i = 0; i < questions.size(); ++i) {
      log::printf("[scheduler] project {} asks: {}. {}", project_id, i + 1, oneLine(questions[i]));
    }
    return pause(ctx, *job, nullptr, sm::kStageArchitect, run);
  }

  std::string note = run.Result ? run.Result->Summary : run.Err;
  if (outcome == sm::kOutcomeSplit && !run.Result->Slices.empty()) {
    std::vector<std::string> slices = usableSlices(job->Ref, run.Result->SliceIssues());
    if (!slices.empty()) {
      if (auto placed = enqueueSlices(ctx, *job, nullptr, slices); !placed) return kep::fail(placed.error());
      if (auto removed = workspace::Remove(ctx, cfg_, key); !removed) {
        log::printf("[workspace] {}: {}", key, removed.error());
      }
      return {};
    }
    // Declaring the project done with nothing placed would lose its work without a word.
    note = "the architect named no usable slice identifiers";
  }
  if (auto r = store_.Update(id, {.Status = std::string(store::kFailed), .Note = note}); !r) return r;
  releaseJob(ctx, *job);
  notify(ctx, *job, "Project planning didn't produce slices: " + note, nullptr, true, kError, false);
  return {};
}

std::vector<protocol::RepoInfo> Orchestrator::projectRepos(std::string_view project_id) {
  const std::string key = "project." + std::string(project_id) + ".repos";
  const std::string value = store_.Get(key);
  if (value.empty()) return {};
  auto parsed = protocol::parseJSON(value);
  if (!parsed || !parsed->is_array()) {
    log::printf("[scheduler] {} is not a JSON list of repos; planning without them", key);
    return {};
  }
  std::vector<protocol::RepoInfo> repos;
  for (const auto& item : *parsed) {
    protocol::RepoInfo r;
    if (auto ok = protocol::fromJSON(item, r); !ok) {
      log::printf("[scheduler] {}: {}; planning without them", key, ok.error());
      return {};
    }
    repos.push_back(std::move(r));
  }
  return repos;
}

Result<bool> Orchestrator::enqueueSlices(const Context& ctx, const store::Job& job, const linear::Issue* issue,
                                         const std::vector<std::string>& slices) {
  const std::vector<std::string> names = usableSlices(job.Ref, slices);
  if (names.empty()) {
    // Marking the parent done here would drop its work with nothing built anywhere.
    auto failed = this->fail(ctx, job, issue, "the split named no usable slice identifiers");
    if (!failed) return kep::fail(failed.error());
    return false;
  }
  return placeSlices(ctx, job, issue, names, names);
}

std::optional<Orchestrator::KeptSlices> Orchestrator::keptSlices(int64_t id) {
  const std::string stored = store_.Get(slicesKey(id));
  if (stored.empty()) return std::nullopt;
  auto parsed = jsonread::parse(stored);
  KeptSlices kept;
  if (parsed && parsed->is_object()) {
    auto read = [&](const char* name, std::vector<std::string>& out) {
      const auto& list = jsonread::member(*parsed, name);
      if (!list.is_array()) return;
      for (const auto& s : list) {
        if (s.is_string() && isIssueIdentifier(s.get<std::string>())) out.push_back(s.get<std::string>());
      }
    };
    read("all", kept.all);
    read("left", kept.left);
  }
  if (kept.all.empty() || kept.left.empty()) {
    log::printf("[scheduler] {}: {} holds no slices to place; cleared", id, slicesKey(id));
    (void)store_.Set(slicesKey(id), "");
    return std::nullopt;
  }
  return kept;
}

Result<bool> Orchestrator::placeSlices(const Context& ctx, const store::Job& job, const linear::Issue* issue,
                                       const std::vector<std::string>& all, const std::vector<std::string>& left) {
  // Identifiers compare without regard to case: an agent may report vel-5 for VEL-5.
  const std::string own = issue != nullptr ? text::upper(issue->Identifier) : "";
  const bool own_is_slice = !own.empty() && contains(all, own);
  std::vector<std::string> unplaced;  // the relay's reasons, for the owner
  std::vector<std::string> failed;    // neither dispatched nor queued here: placed on the next run
  Error why;
  for (const std::string& slice : left) {
    if (slice == own) continue;
    auto answer = relay_.Dispatch(ctx, slice);
    if (!answer) {
      log::printf("[scheduler] dispatching {}: {}; building it here", slice, answer.error());
      auto queued = ClaimAndEnqueue(ctx, slice, "split of " + job.Ref);
      // Queued here, already queued, or being built by the machine holding its lease.
      if (queued || is(queued.error(), store::ErrActive) || is(queued.error(), ErrLeaseHeld)) continue;
      failed.push_back(slice);
      why = queued.error();
      continue;
    }
    const std::string message = oneLine(answer->Message);
    if (answer->Status == kUnresolved) {
      unplaced.push_back(message.empty() ? slice + ": the relay gave no reason" : message);
    } else if (!message.empty()) {
      log::printf("[scheduler] {}", message);
    } else {
      log::printf("[scheduler] {}: {}", slice, text::quote(answer->Status));
    }
  }

  if (!unplaced.empty()) {
    notify(ctx, job, "Some slices couldn't be placed in a repo:\n- " + text::join(unplaced, "\n- "), issue, true,
           kResponse, false);
  }
  if (!failed.empty()) {
    // The parent stays as it is and crashes: its retry places these (and nothing twice).
    nlohmann::ordered_json kept{{"all", all}, {"left", failed}};
    if (auto r = store_.Set(slicesKey(job.ID), kept.dump()); !r) log::printf("[store] {}: {}", job.Ref, r.error());
    return kep::fail(wrap(why, "placing {}", text::join(failed, ", ")));
  }
  if (auto r = store_.Set(slicesKey(job.ID), ""); !r) log::printf("[store] {}: {}", job.Ref, r.error());
  auto [after, cancel] = afterOutcome();
  if (!own_is_slice) {
    if (auto r = store_.Update(job.ID, {.Status = std::string(store::kDone)}); !r) return kep::fail(r.error());
    releaseJob(after, job);
  }
  notify(after, job, fmt::format("Split into {}. They'll run in dependency order.", text::join(all, ", ")), issue,
         false, kResponse, false);
  return own_is_slice;
}

}  // namespace kep::orchestrator
