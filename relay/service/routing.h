#pragma once

// Which repository builds a piece of work: a pure function of what the store holds, so it can
// be tested as a table. Which of its machines gets the work the store chooses, in one read.

#include <cstdint>
#include <string>
#include <vector>

namespace kep::relayd::routing {

struct RepoEntry {
  std::string name;  // owner/name
  std::string alias;
  std::vector<std::string> teams, default_for;
};

struct Work {
  std::string team_key;              // the team
  std::vector<std::string> labels;   // the label names
};

struct Route {
  bool resolved = false;
  std::string repo;          // set once a repository was found, even without a machine
  std::int64_t machine_id = 0;
  std::string machine_name;
  std::string how;           // why this repository: "label repo/api", "default for VEL", "only repository of VEL"
  std::string problem;       // a sentence when unresolved
};

// A machine counts as online when it polled within this long.
inline constexpr std::int64_t kOnlineMillis = 90 * 1000;

// The repository alone: `repo` set, or `problem` when none builds the work.
Route chooseRepository(const Work& work, const std::vector<RepoEntry>& repos);
// Settles a route whose repository is chosen on the machine the store found best for it
// (which machine that is, the store's bestMachine says); id 0: none builds the repository, and
// `problem` says so.
void settleMachine(Route& r, std::int64_t machine_id, const std::string& machine_name);

}  // namespace kep::relayd::routing
