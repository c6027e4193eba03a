// Linear's own GraphQL endpoint. With a personal API key (as a person reaches it): only the
// team reading and workflow-state creation that `kep init` sends when the relay's app may not
// create states; a person's key carries the right the app lacks, so a state is created here
// even in a team that refuses the app. With an OAuth access token from /linear/oauth/token
// (as the relay reaches it): every operation the sandbox answers, plus who the token is.

#include <httplib.h>

#include "sandbox/server/core.h"
#include "sandbox/server/graphql.h"
#include "sandbox/server/graphql_ops.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/linear_oauth.h"
#include "sandbox/server/routes.h"

namespace kep::sandbox::server {
namespace {

json errorBody(std::string_view message) {
  return {{"data", nullptr}, {"errors", json::array({json{{"message", message}}})}};
}

constexpr const char* kDirectOperations[] = {
    "query($id: String!) { team(id: $id) { id key states(first: 100) { nodes { id name type position } } } }",
    "mutation($input: WorkflowStateCreateInput!) { workflowStateCreate(input: $input) { success workflowState { "
    "id name type position } } }",
};

const Operation* directOperation(const std::string& query) {
  const std::string wanted = normalizeOperation(query);
  for (const char* text : kDirectOperations) {
    if (normalizeOperation(text) != wanted) continue;
    for (const Operation& op : Operations()) {
      if (normalizeOperation(op.text) == wanted) return &op;
    }
  }
  return nullptr;
}

// Linear takes a personal key as the whole Authorization header, without a scheme word.
bool acceptedKey(const Core& core, const std::string& key) {
  if (key.empty() || key.find(' ') != std::string::npos) return false;
  const std::string& expected = core.options().linearApiKey;
  return expected.empty() ? key.starts_with("lin_api_") : key == expected;
}

// `viewer` and `organization` depend on who is asking, so they are answered here rather than
// from the shared table.
std::optional<json> accountOperation(Core& core, const OAuthGrant& caller, const std::string& query) {
  static const std::string viewer =
      normalizeOperation("query { viewer { id name email url organization { id name urlKey } } }");
  static const std::string organization = normalizeOperation("query { organization { id name urlKey } }");
  const std::string wanted = normalizeOperation(query);
  if (wanted != viewer && wanted != organization) return std::nullopt;
  return core.read([&](World& w) {
    const Identity& id = w.identity;
    const json org = {{"id", id.orgId}, {"name", id.orgName}, {"urlKey", id.orgUrlKey}};
    if (wanted == organization) return json{{"data", {{"organization", org}}}};
    json who = caller.actor == "app"
                   ? json{{"id", id.appUserId},
                          {"name", id.appUserName},
                          {"email", id.appUserId + "@oauthapp.linear.app"},
                          {"url", "https://linear.app/" + id.orgUrlKey + "/profiles/" + id.appUserName}}
                   : json{{"id", id.linearId}, {"name", id.linearName}, {"email", id.email}, {"url", id.linearUrl}};
    who["organization"] = org;
    return json{{"data", {{"viewer", who}}}};
  });
}

void answerOAuthCaller(Core& core, const httplib::Request& req, httplib::Response& res) {
  auto caller = oauthCaller(core, req, res);
  if (!caller) return;
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return replyJSON(res, 400, errorBody("the body must be a JSON object with query and variables"));
  }
  if (auto account = accountOperation(core, *caller, str(body, "query"))) return replyJSON(res, 200, *account);
  GraphQLAnswer answer = answerGraphQL(core, body);
  replyJSON(res, answer.status, answer.body);
}

}  // namespace

void addLinearDirectRoute(httplib::Server& http, Core& core) {
  http.Post("/linear/graphql", [&core](const httplib::Request& req, httplib::Response& res) {
    if (!bearerToken(req).empty()) return answerOAuthCaller(core, req, res);
    if (!acceptedKey(core, req.get_header_value("Authorization"))) {
      replyJSON(res, 401, errorBody("Authentication required, not authenticated"));
      return;
    }
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      replyJSON(res, 400, errorBody("the body must be a JSON object with query and variables"));
      return;
    }
    const Operation* op = directOperation(str(body, "query"));
    if (op == nullptr) {
      replyJSON(res, 400, errorBody("unknown operation (the sandbox's direct Linear endpoint answers only the team "
                                    "query and workflow-state creation)"));
      return;
    }
    json variables = body.contains("variables") && body["variables"].is_object() ? body["variables"] : json::object();
    const std::string base = core.baseURL();
    Result<json> data = core.write([&](World& w) -> Result<json> {
      if (!op->mutates) return op->run(w, variables, base);
      const json input = variables.contains("input") && variables["input"].is_object() ? variables["input"] : json::object();
      Team* team = w.teamById(str(input, "teamId"));
      if (team == nullptr) return op->run(w, variables, base);
      const bool app_may = team->canCreateStates;
      team->canCreateStates = true;
      auto made = op->run(w, variables, base);
      team->canCreateStates = app_may;
      return made;
    });
    if (!data) {
      replyJSON(res, 200, errorBody(data.error().message()));
      return;
    }
    replyJSON(res, 200, {{"data", *data}});
  });
}

}  // namespace kep::sandbox::server
