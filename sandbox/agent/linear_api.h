#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/linear/client.h"

namespace kep::sandbox::agent {

// An issue as the agent reads it through its Linear tools: the record kep itself reads.
using LinearIssue = linear::Issue;

// The agent's side of Linear: GraphQL posted to the relay's proxy with the bearer token from
// the MCP configuration, as the Linear tool server would post it. Reading the issue, state
// and label changes go through kep's own Linear client (same texts, same answers); the
// description, comments and new issues send the texts the sandbox lists for agents.
class Linear {
 public:
  Linear(const std::string& relay_url, const std::string& token);

  // One GraphQL call; the answer's `data`, or "linear: <first message>".
  Result<nlohmann::json> query(const Context& ctx, const std::string& text, const nlohmann::json& variables) const;

  Result<LinearIssue> issue(const Context& ctx, const std::string& id) const;
  // Moves the issue to the named workflow state of its team (nothing when it is there).
  Result<void> setState(const Context& ctx, const LinearIssue& issue, const std::string& state) const;
  Result<void> addLabel(const Context& ctx, const LinearIssue& issue, const std::string& label) const;
  Result<void> removeLabel(const Context& ctx, const LinearIssue& issue, const std::string& label) const;
  Result<void> updateDescription(const Context& ctx, const LinearIssue& issue, const std::string& text) const;
  Result<void> comment(const Context& ctx, const LinearIssue& issue, const std::string& body) const;
  // The id of the team with this key.
  Result<std::string> teamID(const Context& ctx, const std::string& key) const;
  // A new issue in the team's default state; its identifier.
  Result<std::string> createIssue(const Context& ctx, const std::string& team_id, const std::string& title,
                                  const std::string& description) const;

 private:
  // kep's client keeps a repair map behind a lock; the agent is one thread, so the
  // const-ness of these calls is only about the caller's view.
  std::unique_ptr<linear::Client> client_;
};

}  // namespace kep::sandbox::agent
