/*
 * Wraps kep's Linear client for the agent. The constructor points a client at the relay with the
 * MCP bearer token, and reading, state and label calls forward to that client. The description
 * update, comments and issue creation go through query instead: it posts a GraphQL text with its
 * variables, hands back the answer's data, and passes on a client error unchanged. createIssue
 * then pulls the new identifier out of that data with two small helpers that treat missing or
 * mistyped fields as empty.
 */
#include "sandbox/agent/linear_api.h"

#include <chrono>

#include "kep/config/config.h"
#include "sandbox/server/agent_ops.h"

namespace kep::sandbox::agent {
namespace {

// Asks for identifier and url, though createIssue reads only the identifier.
constexpr const char* kCreateIssueMutation =
    "mutation($input: IssueCreateInput!) { issueCreate(input: $input) { issue { identifier url } } }";

// The string at key, or empty when j is not an object, lacks the key, or holds a non-string there.
std::string str(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member at key, or a shared static null when it is absent. Because a reference comes back
// either way, obj calls can chain, and a missing level falls through to str, which sees a
// non-object and gives empty.
const nlohmann::json& obj(const nlohmann::json& j, const char* key) {
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

}  // namespace

// The client reads its settings only through this config and the key lookup below, where any key
// other than relay.token gives an empty string. The 30-second duration is handed to the client as
// given.
Linear::Linear(const std::string& relay_url, const std::string& token) {
  config::Config cfg;
  cfg.RelayURL = relay_url;
  // The bearer token stands where kep keeps its relay sign-in; nothing else is looked up.
  client_ = std::make_unique<linear::Client>(
      cfg, [token](const std::string& key) { return key == "relay.token" ? token : std::string(); },
      std::chrono::seconds(30));
}

Result<nlohmann::json> Linear::query(const Context& ctx, const std::string& text,
                                     const nlohmann::json& variables) const {
  nlohmann::json data;
  // The client fills data on success; on failure the client's error is returned unchanged.
  if (auto r = client_->Query(ctx, text, variables, &data); !r) return fail(r.error());
  return data;
}

Result<LinearIssue> Linear::issue(const Context& ctx, const std::string& id) const { return client_->Issue(ctx, id); }

Result<void> Linear::setState(const Context& ctx, const LinearIssue& issue, const std::string& state) const {
  return client_->SetState(ctx, issue, state);
}

Result<void> Linear::addLabel(const Context& ctx, const LinearIssue& issue, const std::string& label) const {
  return client_->AddLabel(ctx, issue, label);
}

Result<void> Linear::removeLabel(const Context& ctx, const LinearIssue& issue, const std::string& label) const {
  return client_->RemoveLabel(ctx, issue, label);
}

Result<void> Linear::updateDescription(const Context& ctx, const LinearIssue& issue, const std::string& text) const {
  // ops::kUpdateDescription and ops::kCreateComment are the texts the sandbox server lists. Their
  // answer data is dropped, because only success matters here.
  auto done = query(ctx, ops::kUpdateDescription, {{"id", issue.ID}, {"description", text}});
  if (!done) return fail(done.error());
  return {};
}

Result<void> Linear::comment(const Context& ctx, const LinearIssue& issue, const std::string& body) const {
  auto done = query(ctx, ops::kCreateComment, {{"issue", issue.ID}, {"body", body}});
  if (!done) return fail(done.error());
  return {};
}

Result<std::string> Linear::teamID(const Context& ctx, const std::string& key) const {
  auto team = client_->Team(ctx, key);
  if (!team) return fail(team.error());
  return team->ID;
}

Result<std::string> Linear::createIssue(const Context& ctx, const std::string& team_id, const std::string& title,
                                        const std::string& description) const {
  auto data = query(ctx, kCreateIssueMutation,
                    {{"input", {{"teamId", team_id}, {"title", title}, {"description", description}}}});
  if (!data) return fail(data.error());
  // For data {"issueCreate":{"issue":{"identifier":"VEL-12"}}} this gives VEL-12. If issueCreate
  // is null or missing, obj yields the static null, str gives empty, and the check below fails the
  // call.
  std::string ident = str(obj(obj(*data, "issueCreate"), "issue"), "identifier");
  if (ident.empty()) return failf("linear: issueCreate gave no identifier");
  return ident;
}

}  // namespace kep::sandbox::agent
