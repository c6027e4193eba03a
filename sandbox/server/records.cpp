#include "sandbox/server/records.h"

#include "sandbox/server/ids.h"

namespace kep::sandbox::server {

json meJson(World& world, const TokenRec& token) {
  const Identity& id = world.identity;
  json me = {{"userId", id.userId},         {"tenant", id.tenant},         {"email", id.email},
             {"linearId", id.linearId},     {"linearName", id.linearName}, {"linearUrl", id.linearUrl},
             {"machine", token.machine}};
  if (!token.repo.empty()) {
    if (const RepoRec* r = world.repo(token.repo); r != nullptr && !r->teams.empty()) me["teams"] = r->teams;
  }
  return me;
}

json repoInfoJson(const RepoRec& repo) {
  return {{"repo", repo.repo},
          {"alias", repo.alias},
          {"description", repo.description},
          {"teams", repo.teams},
          {"defaultFor", repo.defaultFor}};
}

json repoHookJson(const RepoRec& repo, const std::string& base_url) {
  json hook = {{"url", repo.secret.empty() ? "" : base_url + "/sandbox/webhooks/github"},
               {"secret", repo.secret},
               {"verified", repo.verified}};
  const json info = repoInfoJson(repo);
  for (auto it = info.begin(); it != info.end(); ++it) hook[it.key()] = it.value();
  if (!repo.alias.empty()) hook["label"] = "repo/" + repo.alias;
  return hook;
}

std::string mintToken(World& world, const std::string& machine, const std::string& repo) {
  std::string token = "kep_sbx_" + newSecret(24);
  TokenRec rec;
  rec.hash = sha256Hex(token);
  rec.machine = machine;
  rec.repo = repo;
  rec.createdAt = nowText();
  world.tokens.push_back(std::move(rec));
  return token;
}

}  // namespace kep::sandbox::server
