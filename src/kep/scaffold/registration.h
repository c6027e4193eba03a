#pragma once

// The decisions of registering a repository with the relay that need no terminal: finding it
// in the relay's registry, which teams and alias to offer, and settling which repository
// builds each team's issues that carry no repo label.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kep/protocol/records.h"
#include "kep/scaffold/answers.h"

namespace kep::scaffold {

// The registry's entry for repo (owner/name): the last one naming it, ignoring case.
std::optional<protocol::RepoInfo> registryEntry(const std::vector<protocol::RepoInfo>& registry,
                                                const std::string& repo);

// The team keys offered as chosen: the registry's, else the saved answers', else the team key
// of an older kep.env, else none.
std::vector<std::string> preselectedTeams(const std::optional<protocol::RepoInfo>& entry, const Answers& a);

// Team keys typed by hand ("vel, ops"): split at commas and blanks, upper-cased.
std::vector<std::string> parseTeamKeys(std::string_view typed);

// The alias offered: the registry's, the saved one, else the repository's name in lower case.
std::string defaultAlias(const std::optional<protocol::RepoInfo>& entry, const Answers& a);
// The one-line description offered: the registry's, else the saved one.
std::string defaultRepoDescription(const std::optional<protocol::RepoInfo>& entry, const Answers& a);

// A pending change to another repository's defaults.
struct DefaultChange {
  protocol::RepoInfo Info;        // as the registry gave it
  std::vector<std::string> Make;  // team keys it becomes the default for
  std::vector<std::string> Drop;  // team keys it stops being the default for

  // Repo and teams as registered, no alias or description (so they stay as they are), and
  // the defaults with Make added and Drop taken out.
  protocol::RepoRegistration Registration() const;
};

// The question asked when a team has several builders.
struct DefaultQuestion {
  std::string Key;
  std::string Text;
  std::vector<std::string> Options;  // this repository, each other builder, then "None: ..."
  size_t Preselected = 0;
};

// Settles every team of reg.Teams in order: a team no other repository builds makes this one
// its default; otherwise choose (the owner) picks an option of the question and reg's
// defaults or the returned changes follow that choice. An out-of-range choice counts as the
// last option (no default).
std::vector<DefaultChange> settleDefaults(const std::vector<protocol::RepoInfo>& registry,
                                          const std::optional<protocol::RepoInfo>& entry,
                                          protocol::RepoRegistration& reg,
                                          const std::function<size_t(const DefaultQuestion&)>& choose);

}  // namespace kep::scaffold
