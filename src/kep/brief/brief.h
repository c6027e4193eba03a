#pragma once

#include <string>
#include <string_view>

#include "kep/brief/input.h"

namespace kep::brief {

// The prompt of one stage run for an issue: who the agent is, its task, why it runs again,
// the owner's answer, the run's environment and how to end.
std::string For(std::string_view stage, const Input& in);

// The prompt sent into a paused agent conversation once the owner answered. The
// conversation already knows the stage, issue and environment.
std::string Resume(std::string_view answer);

// The architect's planning brief for a Linear project; only Worktree, Branch, Extra and
// Repos of `in` are used.
std::string Project(std::string_view name, std::string_view url, const Input& in);

}  // namespace kep::brief
