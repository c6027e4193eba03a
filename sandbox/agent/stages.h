#pragma once

#include <string>
#include <vector>

#include "kep/base/error.h"
#include "sandbox/agent/linear_api.h"
#include "sandbox/agent/markers.h"
#include "sandbox/agent/memory.h"
#include "sandbox/agent/outcome.h"
#include "sandbox/agent/player.h"
#include "sandbox/agent/prompt.h"

namespace kep::sandbox::agent {

// Everything one stage run knows.
struct StageRun {
  Player& play;
  const Prompt& prompt;
  const Memory& memory;
  std::string stage;       // architect, developer, qa, reviewer, resolve, update
  std::string identifier;  // the issue (or, for project planning, the workspace key)
  std::string branch;      // KEP_BRANCH, else the brief's Branch
  std::vector<Marker> markers;

  bool marked(std::string_view name, const std::vector<std::string_view>& defaults = {}) const {
    return applies(markers, name, stage, defaults);
  }
  // A "once" marker: true the first time it applies to this issue, remembered afterwards.
  bool once(std::string_view name, const std::vector<std::string_view>& defaults = {}) const;
  // [contradict] (every time) or [contradict-once] (the first time): skip the last transition.
  bool contradicts() const;
};

// The stages. Each works on the issue read at the start of the run and returns the outcome
// the agent reports; an error means the run could not be played at all.
Result<Outcome> architect(StageRun& run, LinearIssue& issue);
Result<Outcome> resolve(StageRun& run, LinearIssue& issue);
Result<Outcome> developer(StageRun& run, LinearIssue& issue);
Result<Outcome> update(StageRun& run, LinearIssue& issue);
Result<Outcome> qa(StageRun& run, LinearIssue& issue);
Result<Outcome> reviewer(StageRun& run, LinearIssue& issue);
// Planning a Linear project: slices created in the team named by LINEAR_TEAM_KEY.
Result<Outcome> planProject(StageRun& run);

// The title with markers removed, for text written back to Linear and git.
std::string plainTitle(const LinearIssue& issue);

}  // namespace kep::sandbox::agent
