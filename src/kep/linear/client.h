#pragma once

// The Linear client: every call is a GraphQL request posted to the relay's Linear proxy with
// the machine's relay token. On top of the one generic call sit the typed operations the
// pipeline needs; a missing workflow state or label makes the client ask the relay to
// create the team's states and labels (at most once a minute per team) and retry once.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/base/http.h"
#include "kep/base/json_read.h"
#include "kep/config/config.h"
#include "kep/linear/queries.h"
#include "kep/linear/records.h"
#include "kep/protocol/records.h"
#include "kep/teamsetup/teamsetup.h"

namespace kep::linear {

// Reads one key-value entry of the state store (empty text when absent). The client reads
// relay.token and relay.linearId on every use, so a logout takes effect at once.
using KeyReader = std::function<std::string(const std::string& key)>;

// The time source of the repair guard (a seam for tests).
using NowFunc = std::function<Clock::time_point()>;

// How long the relay is left alone after it was asked to repair a team.
inline constexpr Duration kRepairInterval = std::chrono::seconds(60);

class Client {
 public:
  Client(const config::Config& cfg, KeyReader kv, Duration http_timeout = std::chrono::seconds(30));

  // The relay token (the store's relay.token); also what the agent's tool server is given.
  Result<std::string> Token(const Context& ctx) const;
  // The owner's Linear user id (the store's relay.linearId).
  Result<std::string> Owner(const Context& ctx) const;

  // One GraphQL request. `out`, when given, receives the answer's `data` (left untouched
  // when `data` is null).
  Result<void> Query(const Context& ctx, const std::string& text, const jsonread::Json& variables,
                     jsonread::Json* out = nullptr) const;
  // Query as the caller team set-up takes.
  teamsetup::Query Caller() const;

  // The issue by id or identifier (VEL-12).
  Result<linear::Issue> Issue(const Context& ctx, const std::string& id);
  // Moves the issue to the named workflow state (nothing when it is there already).
  Result<void> SetState(const Context& ctx, const linear::Issue& issue, const std::string& name);
  // Puts a label on the issue (nothing when it has it already).
  Result<void> AddLabel(const Context& ctx, const linear::Issue& issue, const std::string& name);
  // Takes a label off the issue (nothing when it lacks it). A missing label is not repaired.
  Result<void> RemoveLabel(const Context& ctx, const linear::Issue& issue, const std::string& name);

  // An agent-session activity: kind "thought", "response", "error" or "elicitation".
  Result<void> Activity(const Context& ctx, const std::string& session, const std::string& kind,
                        const std::string& body, bool ephemeral);
  // An agent-session action (a tool step): action and its parameter.
  Result<void> Action(const Context& ctx, const std::string& session, const std::string& action,
                      const std::string& parameter);

  // The team with this key: its id and state names.
  Result<TeamInfo> Team(const Context& ctx, const std::string& key);
  // What the teams lack for the pipeline, as problem texts in order; empty when all is well.
  std::vector<std::string> Check(const Context& ctx, const std::vector<std::string>& team_keys);
  // Asks the relay to create the teams' missing workflow states and labels.
  Result<std::vector<protocol::TeamSetup>> Setup(const Context& ctx, const std::vector<std::string>& team_ids);

  // Test seam: the clock of the repair guard.
  void setClock(NowFunc now) { now_ = std::move(now); }

 private:
  Result<void> setState(const Context& ctx, const linear::Issue& issue, const std::string& name);
  // The id of the first label of this name that is a workspace label or the team's own;
  // none when no such label exists.
  Result<std::optional<std::string>> findLabel(const Context& ctx, const std::string& team_id,
                                               const std::string& name);
  Result<std::string> labelID(const Context& ctx, const std::string& team_id, const std::string& name);
  // Runs op; when it fails for a missing state or label and the team's last repair is a
  // minute old, asks the relay to repair the team and runs op once more.
  Result<void> repairing(const Context& ctx, const std::string& team_id, const std::function<Result<void>()>& op);

  std::string relay_url_;
  KeyReader kv_;
  http::Client http_;
  NowFunc now_ = [] { return Clock::now(); };

  std::mutex mu_;  // guards repaired_ only; never held across a call
  std::map<std::string, Clock::time_point> repaired_;
};

}  // namespace kep::linear
