#pragma once

// The interactive `kep init`: nine sections on the terminal that start from what the
// repository shows (and, when the owner agrees, the agent's draft), sign the project in to the
// relay, register it and its Linear teams, set up the GitHub webhook, and hand the final
// answers back for the project files. Nothing of kep's is written here (only git's own: a
// `git init` and an `origin` remote when the owner agrees): the command writes the files once
// the whole interview is over, so an interrupted interview leaves no half-done project behind.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/prompt/prompter.h"
#include "kep/protocol/records.h"
#include "kep/relay/client.h"
#include "kep/scaffold/answers.h"

namespace kep::cli {

// A Linear team as the wizard lists it.
struct Team {
  std::string ID;
  std::string Key;
  std::string Name;
};

// The wizard's view of the relay. Every operation but Health and Login takes the relay token.
class Relay {
 public:
  virtual ~Relay() = default;
  // Whether a relay answers at the address: GET /healthz gives 200.
  virtual Result<void> Health(const Context& ctx) = 0;
  virtual Result<relay::LoginResult> Login(const Context& ctx,
                                           const std::function<void(const protocol::DeviceStart&)>& show) = 0;
  virtual Result<protocol::RepoHook> RegisterRepo(const Context& ctx, const std::string& token,
                                                  const protocol::RepoRegistration& reg) = 0;
  virtual Result<std::vector<protocol::RepoInfo>> Repos(const Context& ctx, const std::string& token) = 0;
  virtual Result<std::vector<protocol::TeamSetup>> SetupTeams(const Context& ctx, const std::string& token,
                                                              const std::vector<std::string>& team_ids) = 0;
  virtual Result<std::vector<Team>> Teams(const Context& ctx, const std::string& token) = 0;
  // The new issue's identifier and address.
  virtual Result<std::pair<std::string, std::string>> CreateIssue(const Context& ctx, const std::string& token,
                                                                  const std::string& team_id,
                                                                  const std::string& title,
                                                                  const std::string& description) = 0;
};

using RelayMaker = std::function<std::unique_ptr<Relay>(const std::string& base_url)>;

// The relay at base_url, over the relay client.
std::unique_ptr<Relay> NewRelay(const std::string& base_url);

// Linear's public GraphQL endpoint, used only for the personal-key fallback:
// KEP_LINEAR_API_URL when set, else Linear's own address.
std::string LinearAPIURLFromEnv();

// A GraphQL caller that speaks to Linear directly with a person's API key. The key is sent
// only as the Authorization header and appears in no error.
std::function<Result<void>(const Context&, const std::string&, const nlohmann::json&, nlohmann::json*)>
LinearAdmin(std::string url, std::string key);

// What the interview produced.
struct Session {
  scaffold::Answers Answers;
  bool Empty = false;          // the folder was a new project
  std::string Token;           // the relay token: the stored one or a new one
  std::string RelayURL;        // the relay the token belongs to
  std::unique_ptr<Relay> relay;
  std::vector<Team> teams;     // the Linear teams chosen in section 7
};

// The interview over the repository folder (absolute). force is `kep init --force`: the
// files the run writes replace what is there.
Result<Session> Wizard(const Context& ctx, prompt::Prompter& p, const std::string& repo, const RelayMaker& make_relay,
                       bool force = false);

// A new project's first issue: created in the first chosen team's Backlog through the relay
// (and then remembered in the answers, so a later run does not offer it again), or printed
// ready to copy. Never fails.
void FirstIssue(Session& s, const Context& ctx, prompt::Prompter& p);

// Exposed for tests.
scaffold::Stack chooseNewStack(prompt::Prompter& p, const scaffold::Stack& current);
scaffold::Stack chooseLayers(prompt::Prompter& p, const scaffold::Stack& current);
std::string closest(const std::vector<std::string>& options, const std::string& current);
// Makes sure the folder is a git repository, offering `git init` and `gh repo create`.
Result<void> ensureRepo(const Context& ctx, prompt::Prompter& p, const std::string& repo);
// Makes sure the repository has an `origin` remote, offering to add the GitHub repository
// (owner/name) as it.
void ensureOrigin(const Context& ctx, prompt::Prompter& p, const std::string& repo, const std::string& github_repo);
// Section 7's relay and Linear work; the registration's webhook, or none.
std::optional<protocol::RepoHook> linearStep(const Context& ctx, prompt::Prompter& p, scaffold::Answers& a,
                                             Session& s);

}  // namespace kep::cli
