#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/config/config.h"

namespace kep::workspace {

// One issue's (or project run's) worktree and the environment its agents inherit. Rebuilt by
// Ensure before every stage; owned by the caller.
struct Workspace {
  std::string Key;     // the identifier in lower case ("vel-12")
  std::string Dir;     // Config.WorktreesDir joined with Key
  std::string Branch;  // the branch for the work; empty for teardown
  int Slot = 0;        // the scheduler slot; 0 for `env up`
  // The set-up hook's variables, the seven KEP_ variables and, with a .kep/bin folder, PATH.
  // Only these: the agent runner appends them to the inherited environment.
  std::map<std::string, std::string> Env;
  // When Ensure's fetch of origin finished; none for a workspace Ensure did not build.
  std::optional<std::chrono::steady_clock::time_point> FetchedAt;
};

// Fetches origin, creates or reuses the worktree, runs .kep/setup and builds the environment.
// The identifier must be a plain identifier; anything else is refused before it becomes a
// path, branch or log name.
Result<Workspace> Ensure(const Context& ctx, const config::Config& cfg, const std::string& identifier,
                         const std::string& title, int slot);

// Runs .kep/teardown and removes the worktree (uncommitted work included; the branch stays).
// Teardown and git failures are only logged; the one error is a refused identifier.
Result<void> Remove(const Context& ctx, const config::Config& cfg, const std::string& identifier);

// The branch the work already has (local first, then origin's), else BranchName.
std::string ResolveBranch(const Context& ctx, const std::string& repo, const std::string& identifier,
                          const std::string& title);

// "vel-12-add-oauth-login": the lower-cased identifier, "-", and up to five ASCII words of the title.
std::string BranchName(const std::string& identifier, const std::string& title);

// .kep/brief.md of the repository with $NAME references expanded from ws.Env; empty when unreadable.
std::string Brief(const config::Config& cfg, const Workspace& ws);

// The patterns of .kep/allowed-tools (no blanks, no # comments), in file order; empty when unreadable.
std::vector<std::string> AllowedTools(const config::Config& cfg);

// How many commits HEAD has that origin/main lacks; 0 when git fails.
int CommitsAhead(const Context& ctx, const Workspace& ws);

// True when merging origin/main into HEAD would conflict (git merge-tree exits 1); false
// when it would not or when git could not tell. Origin's main is fetched first, unless
// Ensure fetched all of origin for this workspace less than `fresh` ago: that fetch has
// just brought main, and a second one would only cost time.
bool ConflictsWithMain(const Context& ctx, const Workspace& ws,
                       std::chrono::milliseconds fresh = std::chrono::milliseconds::zero());

// SIGTERMs processes left running in the worktree (command line naming the folder), except
// this program and the agent itself. Returns how many were signalled.
int KillStrays(const Workspace& ws);

// ---- Pure parts, separate so they can be tested and fuzzed without files or processes.

// KEY=VALUE lines of a hook's standard output. Lines are trimmed; names must match
// ^[A-Z_][A-Z0-9_]*$; later lines win; a line over 64 KiB ends the reading.
std::map<std::string, std::string> parseHookOutput(std::string_view out);

// Shell-style expansion of $NAME, ${NAME} and the one-character special names from env
// alone; unknown names expand to nothing, malformed ${ forms are dropped, other $ stay.
std::string expandBrief(std::string_view text, const std::map<std::string, std::string>& env);

// Does the command line name dir as a whole path: followed by '/', white space or the end?
// (".../vel-1" must not match a process working in ".../vel-12".)
bool commandMentionsDir(std::string_view command_line, std::string_view dir);

// A local time in RFC 3339 with seconds and the zone offset ("Z" for UTC).
std::string localRFC3339(std::chrono::system_clock::time_point t);

}  // namespace kep::workspace
