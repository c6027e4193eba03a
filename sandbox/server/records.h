#pragma once

// The relay's wire records built from the world.

#include "sandbox/server/model.h"

namespace kep::sandbox::server {

// Me: who the machine is; teams from the registry entry of the repo it said hello for.
json meJson(World& world, const TokenRec& token);
// RepoInfo: repo, alias, description, teams, defaultFor (none omitted).
json repoInfoJson(const RepoRec& repo);
// RepoHook: url, secret, verified, the RepoInfo members, label.
json repoHookJson(const RepoRec& repo, const std::string& base_url);
// A new machine token for the sandbox's one person; only its digest is kept.
std::string mintToken(World& world, const std::string& machine, const std::string& repo);

}  // namespace kep::sandbox::server
