// Linear's own GraphQL endpoint as a person reaches it with a personal API key: only the team
// reading and workflow-state creation that `kep init` sends when the relay's app may not
// create states. A person's key carries the right the app lacks, so a state is created here
// even in a team that refuses the app.

#include <httplib.h>

#include "sandbox/server/core.h"
#include "sandbox/server/graphql.h"
#include "sandbox/server/graphql_ops.h"
#include "sandbox/server/http_util.h"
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

}  // namespace

void addLinearDirectRoute(httplib::Server& http, Core& core) {
  http.Post("/linear/graphql", [&core](const httplib::Request& req, httplib::Response& res) {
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
