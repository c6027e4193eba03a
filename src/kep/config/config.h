#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "kep/base/error.h"

namespace kep::config {

// The loaded configuration: set once by Load, read-only afterwards and shared by every task.
struct Config {
  std::string Home;           // absolute; holds kep.env and, by default, state/
  std::string StateDir;       // state file, logs, generated agent configuration
  std::string Repo;           // absolute path of the git repository being built
  std::string WorktreesDir;   // parent folder of the per-issue worktrees
  std::string RelayURL;       // relay base URL without trailing slashes; empty when none is known
  std::string LinearTeamKey;  // upper-cased; may be empty
  std::string GitHubRepo;     // owner/name
  std::string GitHubToken;    // empty: ask `gh auth token`
  int MaxParallel = 1;
  int MaxReturns = 3;
  std::chrono::nanoseconds ResumeWindow = std::chrono::minutes(55);
  std::chrono::nanoseconds StageTimeout = std::chrono::minutes(120);
  std::string ClaudeBin = "claude";
  std::string LinearActivity = "steps";  // "steps" or "milestones"
  // The agent's own spending cap per call in US dollars, as written (a positive decimal);
  // empty: no cap is passed.
  std::string MaxBudgetUSD;

  // The part of GitHubRepo before the first '/' (all of it when there is none).
  std::string GitHubOwner() const;
};

// Loads the configuration. `home` is the --home value (empty when absent); `strict` adds the
// checks that only the commands talking to the relay and GitHub need.
Result<Config> Load(const std::string& home, bool strict);

using EnvMap = std::map<std::string, std::string>;

// Reads a kep.env file. A missing file is an empty map, not an error.
Result<EnvMap> ReadEnvFile(const std::string& path);
// The same rules over text already in memory (what ReadEnvFile applies to the file).
Result<EnvMap> parseEnv(std::string_view text);

// The project root found from the working directory upwards (the first folder holding
// .kep/local/kep.env), or empty text.
std::string FindProject();
// The user's configuration folder joined with "kep", else ".kep-home".
std::string DefaultHome();
// The relay base URL from KEP_RELAY_URL, else the one built in (empty unless the build named
// one); trailing slashes removed. The relay a machine signed in to is remembered in its state
// folder instead (relay.url), so an empty answer here is not yet an error.
std::string RelayURLFromEnv();
// KEP_RELAY_URL alone, trailing slashes removed; empty when it is not set.
std::string RelayURLEnv();
// What to tell a user when no relay is known at all: where to set one and where to read how
// to run one.
std::string NoRelayMessage();

}  // namespace kep::config
