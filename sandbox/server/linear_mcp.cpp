// Linear's tool server as the relay passes it on to agents: MCP over Streamable HTTP at
// /linear/mcp, with the app's OAuth token. `initialize` opens a session (its id in
// Mcp-Session-Id, required from then on); `tools/list` names the tools; `tools/call` answers
// as an event stream of one message, as Linear's server does for calls; DELETE ends the
// session. The tools read and change the sandbox's issues: get_issue, update_issue,
// list_comments, create_comment.

#include <httplib.h>

#include <algorithm>

#include "sandbox/server/core.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/linear_oauth.h"
#include "sandbox/server/routes.h"

namespace kep::sandbox::server {
namespace {

constexpr const char* kProtocolVersion = "2025-03-26";

json rpcResult(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

json rpcError(const json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json tool(std::string_view name, std::string_view description, json properties, std::vector<std::string> required) {
  return {{"name", name},
          {"description", description},
          {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}};
}

json toolList() {
  const json id = {{"type", "string"}, {"description", "the issue's identifier (VEL-1) or id"}};
  return json::array({
      tool("get_issue", "Read an issue: title, description, state, labels.", {{"id", id}}, {"id"}),
      tool("update_issue", "Change an issue's state (by name) or description.",
           {{"id", id}, {"state", {{"type", "string"}}}, {"description", {{"type", "string"}}}}, {"id"}),
      tool("list_comments", "The comments of an issue, oldest first.", {{"issueId", id}}, {"issueId"}),
      tool("create_comment", "Comment on an issue as the app.", {{"issueId", id}, {"body", {{"type", "string"}}}},
           {"issueId", "body"}),
  });
}

json issueJson(World& w, const Issue& i) {
  const WorkflowState* state = w.stateById(i.stateId);
  return {{"id", i.id},
          {"identifier", i.identifier},
          {"title", i.title},
          {"description", i.description},
          {"state", state != nullptr ? state->name : ""},
          {"labels", w.labelNames(i)}};
}

// A tool's outcome: its text, or the reason it failed.
Result<json> callTool(World& w, const std::string& name, const json& args) {
  const std::string ref = str(args, name == "get_issue" || name == "update_issue" ? "id" : "issueId");
  Issue* issue = w.issue(ref);
  if (issue == nullptr) return failf("no issue {}", ref.empty() ? "named" : ref);
  if (name == "get_issue") return issueJson(w, *issue);
  if (name == "update_issue") {
    if (const std::string state = str(args, "state"); !state.empty()) {
      Team* team = w.teamOf(*issue);
      WorkflowState* s = team != nullptr ? w.stateByName(*team, state) : nullptr;
      if (s == nullptr) return failf("the team of {} has no state {}", issue->identifier, state);
      issue->stateId = s->id;
    }
    if (args.contains("description")) issue->description = str(args, "description");
    return issueJson(w, *issue);
  }
  if (name == "list_comments") {
    json list = json::array();
    for (const Comment& c : w.comments) {
      if (c.issueId == issue->id) list.push_back({{"id", c.id}, {"body", c.body}, {"author", c.author}, {"at", c.at}});
    }
    return list;
  }
  if (name == "create_comment") {
    const std::string body = str(args, "body");
    if (body.empty()) return failf("a comment needs a body");
    w.comments.push_back(Comment{newUUID(), issue->id, body, w.identity.appUserName, nowText()});
    return json{{"id", w.comments.back().id}, {"body", body}};
  }
  return failf("unknown tool {}", name);
}

// The session named by the request; on failure the answer is written (400 without one, 404
// for one that ended or never was, as the protocol has it).
bool knownSession(Core& core, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.get_header_value("Mcp-Session-Id");
  if (id.empty()) {
    replyJSON(res, 400, rpcError(nullptr, -32000, "Bad Request: no Mcp-Session-Id"));
    return false;
  }
  const bool known = core.read([&](World& w) {
    return std::find(w.mcpSessions.begin(), w.mcpSessions.end(), id) != w.mcpSessions.end();
  });
  if (!known) replyJSON(res, 404, rpcError(nullptr, -32001, "Session not found"));
  return known;
}

void post(Core& core, const httplib::Request& req, httplib::Response& res) {
  if (!oauthCaller(core, req, res)) return;
  auto msg = json::parse(req.body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || msg.value("jsonrpc", "") != "2.0") {
    return replyJSON(res, 400, rpcError(nullptr, -32700, "Parse error: one JSON-RPC 2.0 message per request"));
  }
  const std::string method = str(msg, "method");
  const json id = msg.contains("id") ? msg["id"] : json();
  if (method == "initialize") {
    const std::string session = newUUID();
    core.write([&](World& w) { w.mcpSessions.push_back(session); });
    const json params = msg.value("params", json::object());
    res.set_header("Mcp-Session-Id", session);
    return replyJSON(res, 200, rpcResult(id, {{"protocolVersion", params.value("protocolVersion", kProtocolVersion)},
                                              {"capabilities", {{"tools", json::object()}}},
                                              {"serverInfo", {{"name", "kep-sandbox Linear"}, {"version", "1"}}}}));
  }
  if (!knownSession(core, req, res)) return;
  if (!msg.contains("id")) {  // a notification (initialized, cancelled): nothing to answer
    res.status = 202;
    return;
  }
  if (method == "ping") return replyJSON(res, 200, rpcResult(id, json::object()));
  if (method == "tools/list") return replyJSON(res, 200, rpcResult(id, {{"tools", toolList()}}));
  if (method != "tools/call") return replyJSON(res, 200, rpcError(id, -32601, "Method not found: " + method));
  const json params = msg.value("params", json::object());
  const std::string name = str(params, "name");
  const json args = params.value("arguments", json::object());
  auto out = core.write([&](World& w) { return callTool(w, name, args.is_object() ? args : json::object()); });
  const json result = out ? json{{"content", {{{"type", "text"}, {"text", out->dump()}}}}, {"isError", false}}
                          : json{{"content", {{{"type", "text"}, {"text", out.error().message()}}}}, {"isError", true}};
  res.set_content("event: message\ndata: " + rpcResult(id, result).dump() + "\n\n", "text/event-stream");
}

}  // namespace

void addLinearMcpRoutes(httplib::Server& http, Core& core) {
  http.Post("/linear/mcp", [&core](const httplib::Request& req, httplib::Response& res) { post(core, req, res); });
  // No stream of the server's own: the protocol's answer for a server without one.
  http.Get("/linear/mcp", [&core](const httplib::Request& req, httplib::Response& res) {
    if (!oauthCaller(core, req, res)) return;
    res.status = 405;
    res.set_header("Allow", "POST, DELETE");
  });
  http.Delete("/linear/mcp", [&core](const httplib::Request& req, httplib::Response& res) {
    if (!oauthCaller(core, req, res) || !knownSession(core, req, res)) return;
    const std::string id = req.get_header_value("Mcp-Session-Id");
    core.write([&](World& w) { std::erase(w.mcpSessions, id); });
    res.status = 200;
  });
}

}  // namespace kep::sandbox::server
