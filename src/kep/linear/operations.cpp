/*
 * Adds typed issue operations on top of Query. Issue fetches one issue and decodes it. SetState
 * and AddLabel return at once when the issue is already in the target state or has the label.
 * Otherwise they run inside repairing: an errMissing from the lookup can make the relay create the
 * team's states and labels, then the operation runs once more. Each state or label id is looked up
 * by name on every call, so a change costs two requests. Activity and Action post agent-session
 * activities through the same mutation.
 */
#include "kep/linear/client.h"

#include <algorithm>

#include "kep/base/text.h"

namespace kep::linear {

using jsonread::Json;

Result<linear::Issue> Client::Issue(const Context& ctx, const std::string& id) {
  Json data;
  if (auto r = Query(ctx, kIssueQuery, Json{{"id", id}}, &data); !r) return fail(r.error());
  // An answer without the issue would otherwise read as an issue in no state at all.
  if (!data.is_object() || !data.contains("issue") || data["issue"].is_null()) {
    return failf("linear: issue {} not found", text::quote(id));
  }
  auto issue = decodeIssue(data);
  if (!issue) return fail(wrap(issue.error(), "decoding issue {}", id));
  return issue;
}

Result<void> Client::setState(const Context& ctx, const linear::Issue& issue, const std::string& name) {
  Json data;
  // Lists every workflow state of the issue's team and picks the id of the first whose name
  // matches exactly.
  if (auto r = Query(ctx, kWorkflowStatesQuery, Json{{"team", issue.TeamID}}, &data); !r) return fail(r.error());
  auto state_id = jsonread::decode([&]() -> std::optional<std::string> {
    for (const Json& node : jsonread::list(jsonread::object(data, "workflowStates"), "nodes")) {
      if (jsonread::text(node, "name") == name) return jsonread::text(node, "id");
    }
    return std::nullopt;
  });
  if (!state_id) return fail(wrap(state_id.error(), "decoding the workflow states of team {}", issue.TeamID));
  // The error is built with missing() so that repairing recognises it as errMissing.
  if (!*state_id) return fail(missing("workflow state " + text::quote(name)));
  // No out is given, so only transport or GraphQL errors fail the update.
  return Query(ctx, kIssueUpdateState, Json{{"id", issue.ID}, {"state", **state_id}});
}

Result<void> Client::SetState(const Context& ctx, const linear::Issue& issue, const std::string& name) {
  // The check uses the issue as fetched, e.g. an issue already in "In PR" asked for "In PR" sends
  // no request.
  if (issue.State == name) return {};
  // The lambda holds references to the arguments; repairing calls it synchronously, at most twice.
  return repairing(ctx, issue.TeamID, [&] { return setState(ctx, issue, name); });
}

Result<std::optional<std::string>> Client::findLabel(const Context& ctx, const std::string& team_id,
                                                     const std::string& name) {
  Json data;
  // The filter is by name only, across the workspace; the team is chosen below.
  if (auto r = Query(ctx, kLabelsByName, Json{{"name", name}}, &data); !r) return fail(r.error());
  auto id = jsonread::decode([&]() -> std::optional<std::string> {
    for (const Json& node : jsonread::list(jsonread::object(data, "issueLabels"), "nodes")) {
      const Json& team = jsonread::object(node, "team");
      // A workspace label serves every team; another team's label of the same name does not.
      if (team.is_null() || jsonread::text(team, "id") == team_id) return jsonread::text(node, "id");
    }
    return std::nullopt;
  });
  // A label that is not found is not an error here; labelID and Check each decide what it means.
  if (!id) return fail(wrap(id.error(), "decoding the labels named {}", text::quote(name)));
  return id;
}

Result<std::string> Client::labelID(const Context& ctx, const std::string& team_id, const std::string& name) {
  auto id = findLabel(ctx, team_id, name);
  if (!id) return fail(id.error());
  // Turns "not found" into errMissing, which is what lets AddLabel trigger a repair.
  if (!*id) return fail(missing("label " + text::quote(name)));
  return std::move(**id);
}

Result<void> Client::AddLabel(const Context& ctx, const linear::Issue& issue, const std::string& name) {
  if (issue.Has(name)) return {};
  return repairing(ctx, issue.TeamID, [&]() -> Result<void> {
    auto id = labelID(ctx, issue.TeamID, name);
    if (!id) return fail(id.error());
    return Query(ctx, kIssueAddLabel, Json{{"id", issue.ID}, {"label", *id}});
  });
}

Result<void> Client::RemoveLabel(const Context& ctx, const linear::Issue& issue, const std::string& name) {
  // Not wrapped in repairing, so a missing label fails once with errMissing.
  if (!issue.Has(name)) return {};
  auto id = labelID(ctx, issue.TeamID, name);
  if (!id) return fail(id.error());
  return Query(ctx, kIssueRemoveLabel, Json{{"id", issue.ID}, {"label", *id}});
}

Result<void> Client::Activity(const Context& ctx, const std::string& session, const std::string& kind,
                              const std::string& body, bool ephemeral) {
  // The kind becomes the content's type, beside the body.
  Json input = {{"agentSessionId", session}, {"content", {{"type", kind}, {"body", body}}}};
  // The ephemeral key is sent only when it is true; otherwise it is left out.
  if (ephemeral) input["ephemeral"] = true;
  return Query(ctx, kAgentActivityCreate, Json{{"input", input}});
}

Result<void> Client::Action(const Context& ctx, const std::string& session, const std::string& action,
                            const std::string& parameter) {
  // Uses the same mutation as Activity, with the fixed type "action" and no body.
  Json input = {{"agentSessionId", session},
                {"content", {{"type", "action"}, {"action", action}, {"parameter", parameter}}}};
  return Query(ctx, kAgentActivityCreate, Json{{"input", input}});
}

}  // namespace kep::linear
