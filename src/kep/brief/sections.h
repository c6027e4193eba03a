#pragma once

// The pieces briefs are assembled from, exposed for the module's own tests.

#include <span>
#include <string>
#include <string_view>

#include "kep/brief/input.h"

namespace kep::brief {

// How a brief names the stage: update and resolve say whose work it is and why.
std::string stageTitle(std::string_view stage);

// "> " before every line of the answer, empty lines included.
std::string quoteAnswer(std::string_view answer);

// The stage's instruction for this run; empty for a name that is no stage.
std::string task(std::string_view stage, const Input& in);

// "## Your environment (this run only)" with the worktree, the standing rules, the project's
// own brief text and the repository section.
std::string environment(const Input& in);

// The repository section; empty for fewer than two repositories.
std::string repos(std::span<const RepoInfo> list);

}  // namespace kep::brief
