#pragma once

// Which repository builds a piece of work, and which machine of it gets the work: a pure
// function of what the store holds, so it can be tested as a table.

#include <cstdint>
#include <string>
#include <vector>

namespace kep::relayd::routing {

struct RepoEntry {
  std::string name;  // owner/name
  std::string alias;
  std::vector<std::string> teams, default_for;
};

struct MachineEntry {
  std::int64_t id = 0;
  std::string name;
  std::string repo;              // from its last hello
  std::int64_t last_poll = 0;    // ms
  int running_jobs = 0;          // from its last status report
  std::int64_t last_handed = 0;  // ms: it was last granted a lease then; 0 never
  std::int64_t reported_at = 0;  // ms: its last status report arrived then; 0 when none
};

struct Work {
  std::string team_key;              // the team
  std::vector<std::string> labels;   // the label names
};

struct Input {
  Work work;
  std::vector<RepoEntry> repos;
  std::vector<MachineEntry> machines;  // live machines of the organization
  std::int64_t now = 0;                // ms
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
// The machine, among `machines`, for a route whose repository is chosen; `problem` when none
// builds it. Machines of other repositories are passed over.
void chooseMachine(Route& r, const std::vector<MachineEntry>& machines, std::int64_t now);
// Both.
Route route(const Input& in);

}  // namespace kep::relayd::routing
