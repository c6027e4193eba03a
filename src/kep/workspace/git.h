#pragma once

// How the workspace runs git.

#include <chrono>
#include <string>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"

namespace kep::workspace {

// The time limit of git's network and worktree commands.
inline constexpr auto kGitTimeLimit = std::chrono::seconds(300);

// This program's environment for the fetch before a stage, with git's automatic maintenance
// and garbage collection switched off through git's own configuration variables: they would
// add half again to the fetch's time on the way to every stage.
// Maintenance runs when a workspace is removed instead (see Remove). Configuration the user
// passes the same way is kept.
std::vector<std::string> fetchEnv();

// Runs `git <args>`, a fetch, with fetchEnv and the time limit, one at a time in this
// process: two fetches at once into the same repository both try to move the same
// remote-tracking branch, and one fails ("cannot lock ref"), which would crash its job. A
// caller waits for the fetch under way and then runs its own (it must see what was pushed
// before it asked); it stops waiting when ctx ends, with ctx's error.
Result<void> fetchOneAtATime(const Context& ctx, const std::vector<std::string>& args);

// Runs `git <args>`, a `worktree add` or `worktree remove`, with the time limit, in turn with
// the fetches above: while git adds a worktree its HEAD holds a placeholder that names no
// object, and a fetch at that moment checks it as one of the repository's tips and fails
// ("bad object worktrees/<name>/HEAD"). With allow_exit a failing git is not an error.
Result<void> changeWorktreesOneAtATime(const Context& ctx, const std::vector<std::string>& args,
                                       bool allow_exit = false);

// Lets git keep the repository tidy, off the way between two stages; the outcome is ignored.
// (A garbage collection it starts goes on in the background, as git's automatic one does.)
void maintainRepository(const Context& ctx, const std::string& repo);

}  // namespace kep::workspace
