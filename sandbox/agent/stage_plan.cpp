// The architect's stages: planning an issue, splitting it, planning a project, and deciding
// how a conflicting branch and main combine.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/config/config.h"
#include "kep/statemachine/names.h"
#include "kep/statemachine/tables.h"
#include "sandbox/agent/stages.h"

namespace kep::sandbox::agent {

namespace sm = kep::statemachine;

namespace {

// The six headings with content a developer can build from. `why` keeps the issue's own
// words (markers included, so the roads chosen for it survive the rewrite).
std::string planText(const std::string& title, const std::string& why, const std::string& slice_note) {
  // An empty `why` falls back to the title; createSlices always passes an empty `why`, so each
  // slice's Why section is its own title, followed by the slice note.
  std::string out;
  out += "## Why\n\n" + (why.empty() ? title : why) + "\n\n";
  if (!slice_note.empty()) out += slice_note + "\n\n";
  out += "## Scope\n\n- " + title + "\n- Nothing beyond what the title asks.\n\n";
  out += "## Design\n\nA small, self-contained change recorded in the `work/` folder of the repository, one file "
         "per issue, so it merges cleanly beside other work.\n\n";
  out += "## Tasks\n\n- [ ] Create the branch from origin/main.\n- [ ] Write the change.\n- [ ] Commit it.\n\n";
  out += "## Test plan\n\n- The change's file exists on the branch and names the issue.\n- `git diff "
         "origin/main...HEAD` shows only this issue's files.\n\n";
  out += "## Definition of done\n\n- The branch is pushed and a pull request is open against main.\n";
  return out;
}

// A variable set but empty in the environment counts as absent. An unreadable or missing env file,
// or one without the name, gives an empty string rather than an error.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  // kep itself may have the value from the project's kep.env rather than its environment.
  const char* repo = std::getenv("KEP_REPO");
  if (repo == nullptr || *repo == '\0') return {};
  auto env = config::ReadEnvFile(fs::join(repo, ".kep/local/kep.env"));
  if (env && env->contains(name)) return env->at(name);
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> createSlices(StageRun& run, const std::string& team_id,
                                                                      const std::string& title,
                                                                      const std::string& parent,
                                                                      std::size_t count = 2) {
  std::vector<std::string> parts = {"groundwork", "the feature itself"};
  parts.resize(std::min(count, parts.size()));
  std::vector<std::pair<std::string, std::string>> slices;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // For title "Add export" and two parts, the first slice is "Add export (1/2): groundwork";
    // with count 1 it is "Add export (1/1): groundwork".
    const std::string slice_title = fmt::format("{} ({}/{}): {}", title, i + 1, parts.size(), parts[i]);
    const std::string note =
        parent.empty() ? fmt::format("Slice {} of {}.", i + 1, parts.size())
                       : fmt::format("Slice {} of {} of {}.", i + 1, parts.size(), parent);
    auto ident = run.play.createIssue(team_id, slice_title, planText(slice_title, "", note));
    if (!ident) return fail(ident.error());
    auto slice = run.play.getIssue(*ident);
    if (!slice) return fail(slice.error());
    if (auto st = run.play.setState(*slice, std::string(sm::kStateTodo)); !st) return fail(st.error());
    slices.emplace_back(*ident, "");
  }
  return slices;
}

std::vector<std::string> sliceIds(const std::vector<std::pair<std::string, std::string>>& slices) {
  std::vector<std::string> ids;
  for (const auto& s : slices) ids.push_back(s.first);
  return ids;
}

}  // namespace

// A title made only of markers strips to empty, so the identifier is used instead.
std::string plainTitle(const LinearIssue& issue) {
  std::string t = stripMarkers(issue.Title);
  return t.empty() ? issue.Identifier : t;
}

// The memory key pairs the marker with the stage, so the same name fires once per stage for each
// identifier: "contradict-once:qa" and "contradict-once:reviewer" are remembered separately. A
// marker that doesn't apply is never recorded.
bool StageRun::once(std::string_view name, const std::vector<std::string_view>& defaults) const {
  if (!marked(name, defaults)) return false;
  const std::string key = std::string(name) + ":" + stage;
  if (memory.fired(identifier, key)) return false;
  (void)memory.fire(identifier, key);
  return true;
}

// The defaults name the developer stage, but the once key uses the calling stage, so
// contradict-once can fire once in each stage that asks.
bool StageRun::contradicts() const {
  return marked("contradict", {"developer"}) || once("contradict-once", {"developer"});
}

// Each once marker fires on the first run only, so a split issue that is run again falls through
// to writing its plan.
Result<Outcome> architect(StageRun& run, LinearIssue& issue) {
  const std::string title = plainTitle(issue);
  run.play.say(fmt::format("Planning {}: reading the repository before writing the plan.", issue.Identifier));
  run.play.glance();
  if (auto log = run.play.git({"log", "--oneline", "-5"}, true); !log) return fail(log.error());

  if (run.once("split", {"architect"})) {
    run.play.say("This is more than one pull request. Splitting it into two slices that build in order.");
    auto slices = createSlices(run, issue.TeamID, title, issue.Identifier);
    if (!slices) return fail(slices.error());
    const std::string list = text::join(sliceIds(*slices), ", ");
    if (auto c = run.play.comment(issue, fmt::format("**Split** into {} (build in this order).", list)); !c) {
      return fail(c.error());
    }
    return Outcome{.outcome = std::string(sm::kOutcomeSplit),
                   .summary = fmt::format("{} is too big for one PR; split into {}, which build in order.",
                                          issue.Identifier, list),
                   .slices = *slices};
  }

  if (run.once("split-self", {"architect"})) {
    // The issue stays one of its own slices, first in build order, with one new slice after it.
    run.play.say("Part of this can be built right here; the rest goes into one more slice.");
    auto slices = createSlices(run, issue.TeamID, title, issue.Identifier, 1);
    if (!slices) return fail(slices.error());
    // The issue itself goes first with an empty second member, so the list reads, for example,
    // "ABC-1, ABC-2".
    slices->insert(slices->begin(), {issue.Identifier, ""});
    const std::string list = text::join(sliceIds(*slices), ", ");
    if (auto c = run.play.comment(issue, fmt::format("**Split** into {} (build in this order).", list)); !c) {
      return fail(c.error());
    }
    return Outcome{.outcome = std::string(sm::kOutcomeSplit),
                   .summary = fmt::format("{} keeps its first part; split into {}, which build in order.",
                                          issue.Identifier, list),
                   .slices = *slices};
  }

  std::string description;
  // An existing plan is kept word for word with a revision note appended; otherwise a plan is
  // built with the trimmed description as its Why.
  if (sm::HasPlan(issue.Description)) {
    description = issue.Description + "\n\n_Plan revised by the architect: checked against the codebase again._\n";
  } else {
    description = planText(title, std::string(text::trim(issue.Description)), "");
  }
  if (auto d = run.play.updateDescription(issue, description); !d) return fail(d.error());
  // A contradict marker leaves the issue in its current state while the description and comment
  // are still written.
  if (!run.contradicts()) {
    if (auto st = run.play.setState(issue, std::string(sm::kStateTodo)); !st) return fail(st.error());
  }
  if (auto c = run.play.comment(issue, "**Plan ready.** The description now holds the full plan; it can be built "
                                       "with no further questions.");
      !c) {
    return fail(c.error());
  }
  return Outcome{.outcome = std::string(sm::kOutcomeReady),
                 .summary = fmt::format("The plan for {} is in the description and the issue is in Todo. The "
                                        "developer builds it next.",
                                        issue.Identifier)};
}

Result<Outcome> resolve(StageRun& run, LinearIssue& issue) {
  run.play.say(fmt::format("Conflict recovery for {}: looking at what landed on main.", issue.Identifier));
  // Fetching first makes origin/main current, so both the log and merge-tree see what landed since
  // the branch was cut.
  if (auto f = run.play.git({"fetch", "origin", "main"}); !f) return fail(f.error());
  if (auto l = run.play.git({"log", "--oneline", "HEAD..origin/main"}, true); !l) return fail(l.error());
  auto tree = run.play.git({"merge-tree", "--write-tree", "--name-only", "HEAD", "origin/main"}, true);
  if (!tree) return fail(tree.error());
  // merge-tree prints the tree id, then (after a conflict) the conflicting files, then a
  // blank line and informational messages.
  std::vector<std::string> files;
  if (tree->exit_code == 1) {
    auto lines = text::split(tree->out, "\n");
    for (std::size_t i = 1; i < lines.size() && !text::trim(lines[i]).empty(); ++i) {
      files.emplace_back(text::trim(lines[i]));
    }
  }
  std::string body = "**Conflict resolution**\n\n";
  if (files.empty()) {
    body += "No file conflicts with main any more: merge `origin/main` as it is.\n";
  } else {
    for (const auto& f : files) body += "- `" + f + "`: keep both changes, this issue's lines after main's.\n";
  }
  body += "\nQA should re-check that main's change and this one both still work.";
  if (auto c = run.play.comment(issue, body); !c) return fail(c.error());
  return Outcome{.outcome = std::string(sm::kOutcomeReady),
                 .summary = fmt::format("Decided how {} and main combine ({} conflicting file(s)): both changes "
                                        "survive. The developer merges main next.",
                                        issue.Identifier, files.size())};
}

// The project has no issue of its own, so the run's identifier is the workspace key and the
// closing comment lands on the first slice.
Result<Outcome> planProject(StageRun& run) {
  run.play.say(fmt::format("Planning the project \"{}\" into slices.", run.prompt.project));
  // Markers in the project's name: [ask] asks once before planning, [ready] plans nothing.
  if (run.prompt.answer.empty() && run.once("ask", {"architect"})) {
    return Outcome{.outcome = std::string(sm::kOutcomeNeedsInput),
                   .summary = "One decision about the project is yours before I split it.",
                   .questions = {"Should the first slice ship behind a flag?"}};
  }
  if (!run.prompt.answer.empty()) {
    run.play.say(fmt::format("The owner answered: \"{}\". Going on with that.", run.prompt.answer));
  }
  if (run.marked("ready", {"architect"})) {
    return Outcome{.outcome = std::string(sm::kOutcomeReady),
                   .summary = "The project reads as one piece of work; I wrote no slices."};
  }
  // A missing team key yields a needs-input outcome with a question rather than an error.
  const std::string team_key = text::upper(envValue("LINEAR_TEAM_KEY"));
  if (team_key.empty()) {
    return Outcome{.outcome = std::string(sm::kOutcomeNeedsInput),
                   .summary = "I can't tell which Linear team the project's slices belong to.",
                   .questions = {"Which Linear team should the slices be created in?"}};
  }
  auto team = run.play.teamID(team_key);
  if (!team) return fail(team.error());
  auto slices = createSlices(run, *team, run.prompt.project, "");
  if (!slices) return fail(slices.error());
  const std::string list = text::join(sliceIds(*slices), ", ");
  // The first slice is read back by identifier because createSlices keeps only identifiers, not
  // issue records.
  auto first = run.play.getIssue(slices->front().first);
  if (!first) return fail(first.error());
  if (auto c = run.play.comment(*first, fmt::format("**Project split** of \"{}\": {} (build in this order).",
                                                    run.prompt.project, list));
      !c) {
    return fail(c.error());
  }
  return Outcome{.outcome = std::string(sm::kOutcomeSplit),
                 .summary = fmt::format("Planned the project into {}, which build in order.", list),
                 .slices = *slices};
}

}  // namespace kep::sandbox::agent
