/*
 * Harness for the relay tests: a local HTTP server that answers Linear's OAuth, GraphQL and MCP
 * endpoints, a browser that keeps cookies and follows redirects, and fixtures that run the relay
 * against that server. RelayWorld::SetUp points every Linear URL in the relay's config at
 * FakeLinear and starts the relay. install signs an admin into the fake and walks the install
 * page, and signIn runs the device flow to get a machine token. Tests then drive the relay through
 * call, post, linearHook and githubHook, and read machine streams through eventsOf. FakeLinear
 * keeps all of its state under one mutex, which its handlers take on server threads while tests
 * read its counters from their own threads.
 */
#include "world.h"

#include <algorithm>
#include <csignal>


#include "kep/base/log.h"
#include "kep/base/text.h"
#include "pg_database.h"
#include "relay/server/http.h"
#include "relay/store/crypto.h"

namespace kep::relayd::testing {

namespace {

// Parts of an absolute URL. When parseUrl rejects the input, the strings stay empty and the port
// stays 0.
struct Url {
  std::string origin;  // http://host:port
  std::string host;
  int port = 0;
  std::string target;  // /path?query
};

// http(s)://host:port[/target]; an empty Url when it is not of that form.
Url parseUrl(const std::string& url) {
  Url u;
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return u;
  // The port must be written out: a URL without a colon after the scheme gives an empty Url.
  auto colon = url.find(':', scheme + 3);
  if (colon == std::string::npos) return u;
  auto slash = url.find('/', colon);
  const std::string port = url.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
  // Only digits are accepted, so an empty or non-numeric port is rejected before stoi could throw.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return u;
  u.host = url.substr(scheme + 3, colon - scheme - 3);
  u.port = std::stoi(port);
  u.origin = url.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : url.substr(slash);
  return u;
}

// Gives an empty string when the parameter is absent, so checks simply compare against the
// expected value.
std::string param(const httplib::Request& req, const std::string& name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

Reply replyOf(const httplib::Result& res) {
  Reply r;
  // A request that failed to connect returns a default-constructed Reply.
  if (!res) return r;
  r.status = res->status;
  r.raw = res->body;
  for (const auto& [k, v] : res->headers) r.headers.emplace(k, v);
  // A body that is not JSON becomes null instead of throwing; raw still holds the text.
  r.body = json::parse(res->body, nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  return r;
}

}  // namespace

// Calls pred every 10 ms until it holds or the limit passes, then calls it once more. A condition
// that turns true right at the deadline still counts.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Registers the OAuth, GraphQL and MCP routes, then serves them on a free loopback port from a
// thread of its own. The constructor returns only once the server is running.
FakeLinear::FakeLinear() {
  srv_.Get("/oauth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // The query parameters are recorded as k=v& pairs, even for a request that is then refused.
    last_authorize_.clear();
    for (const auto& [k, v] : req.params) last_authorize_ += k + "=" + v + "&";
    // A code is granted only for the known client id, response_type code, and an S256 PKCE
    // challenge that is not empty.
    if (param(req, "client_id") != kClientId || param(req, "response_type") != "code" ||
        param(req, "code_challenge_method") != "S256" || param(req, "code_challenge").empty()) {
      res.status = 400;
      res.set_content("bad authorize request", "text/plain");
      return;
    }
    const std::string code = "code-" + std::to_string(++next_);
    LinearUser who = signed_in_;
    const std::string cookie = req.get_header_value("Cookie");
    // A linear_session cookie picks a user registered through signIn(Browser&, ...); otherwise the
    // user from signIn(user) is granted. The 15 skipped characters are the length of
    // "linear_session=".
    if (auto at = cookie.find("linear_session="); at != std::string::npos) {
      auto it = sessions_.find(cookie.substr(at + 15, cookie.find(';', at) == std::string::npos
                                                          ? std::string::npos
                                                          : cookie.find(';', at) - at - 15));
      if (it != sessions_.end()) who = it->second;
    }
    // actor=app makes the exchanged code yield an app token instead of a user token.
    codes_[code] = Grant{who, param(req, "code_challenge"), param(req, "redirect_uri"), param(req, "actor") == "app"};
    res.status = 302;
    res.set_header("Location", param(req, "redirect_uri") + "?code=" + code + "&state=" +
                                   httplib::detail::encode_query_param(param(req, "state")));
  });
  srv_.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (param(req, "grant_type") == "refresh_token") {
      // Every refresh request is counted, refused ones included.
      ++refreshes_;
      // A client Linear does not know is refused as OAuth says (invalid_client, 401).
      if (param(req, "client_id") != kClientId || param(req, "client_secret") != kClientSecret) {
        res.status = 401;
        res.set_content(R"({"error":"invalid_client","error_description":"client authentication failed"})",
                        "application/json");
        return;
      }
      auto it = refresh_tokens_.find(param(req, "refresh_token"));
      if (refuse_refresh_ || it == refresh_tokens_.end() || param(req, "client_id") != kClientId ||
          param(req, "client_secret") != kClientSecret) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"refresh token is invalid"})", "application/json");
        return;
      }
      // Refresh tokens rotate: the old one is good once.
      Grant g = it->second;
      // The old entry is erased before the new one is issued, so reusing a refresh token gets
      // invalid_grant.
      refresh_tokens_.erase(it);
      const std::string token = "app-token-" + std::to_string(++next_);
      tokens_[token] = g;
      app_tokens_.push_back(token);
      // The new refresh token is "refresh-" plus the new access token, bound to the same grant.
      refresh_tokens_["refresh-" + token] = g;
      res.set_content(json{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", lifetime_},
                           {"refresh_token", "refresh-" + token}}
                          .dump(),
                      "application/json");
      return;
    }
    // Code exchange: the code must exist and come with the matching client, the same redirect_uri,
    // and a verifier whose PKCE challenge equals the one sent to authorize.
    ++exchanges_;
    auto it = codes_.find(param(req, "code"));
    const bool ok = it != codes_.end() && param(req, "grant_type") == "authorization_code" &&
                    param(req, "client_id") == kClientId && param(req, "client_secret") == kClientSecret &&
                    param(req, "redirect_uri") == it->second.redirect &&
                    crypto::pkceChallenge(param(req, "code_verifier")) == it->second.challenge;
    if (!ok) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    Grant g = it->second;
    codes_.erase(it);  // a code is good once
    // Codes, tokens and ids all count up from one shared counter, so every token differs; tokens
    // are prefixed app-token- or user-token-.
    const std::string token = (g.as_app ? "app-token-" : "user-token-") + std::to_string(++next_);
    tokens_[token] = g;
    if (g.as_app) app_tokens_.push_back(token);
    refresh_tokens_["refresh-" + token] = g;
    res.set_content(json{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", lifetime_},
                         {"scope", "read"}, {"refresh_token", "refresh-" + token}}
                        .dump(),
                    "application/json");
  });
  srv_.Post("/graphql", [this](const httplib::Request& req, httplib::Response& res) {
    // The override is copied under the lock and run outside it, so it can block without stopping
    // other handlers from taking mu_.
    Override custom;
    {
      std::lock_guard lock(mu_);
      authorizations_.push_back(req.get_header_value("Authorization"));
      if (!tokenOk(req)) {
        res.status = 401;
        res.set_content(R"({"errors":[{"message":"Authentication required"}]})", "application/json");
        return;
      }
      ++graphql_calls_;
      custom = override_;
    }
    // An override that returns true has answered the request. Otherwise the default handling
    // continues under a new lock.
    if (custom && custom(req, res)) return;
    std::lock_guard lock(mu_);
    std::string auth = req.get_header_value("Authorization");
    // substr(7) drops "Bearer ". The token is looked up again because expireAccessTokens may have
    // cleared it while the lock was released.
    auto it = tokens_.find(auth.substr(7));
    if (it == tokens_.end()) {
      res.status = 401;
      return;
    }
    const Grant& g = it->second;
    auto body = json::parse(req.body, nullptr, false);
    const std::string query = body.is_object() ? body.value("query", "") : "";
    const json vars = body.is_object() && body.contains("variables") ? body["variables"] : json::object();
    // App tokens get the data queries answered by appQuery. User tokens, and any query that
    // mentions viewer, get the viewer with its organization.
    if (g.as_app && query.find("viewer") == std::string::npos) {
      res.set_content(appQuery(query, vars).dump(), "application/json");
      return;
    }
    json org = {{"id", g.user.org_id}, {"name", g.user.org_name}, {"urlKey", g.user.org_url_key}};
    // The app's viewer id is "app-" plus the organization id.
    json viewer = g.as_app ? json{{"id", "app-" + g.user.org_id}, {"name", "kep"}, {"email", ""}, {"url", ""}}
                           : json{{"id", g.user.id}, {"name", g.user.name}, {"email", g.user.email}, {"url", g.user.url}};
    viewer["organization"] = org;
    res.set_content(json{{"data", {{"viewer", viewer}}}}.dump(), "application/json");
  });
  mcpRoutes();
  // A reader that went away must not end the test program while the stand-in writes to it.
  std::signal(SIGPIPE, SIG_IGN);
  // A thread per connection, and the relay keeps connections to Linear open: enough threads
  // that calls in parallel never queue behind idle kept-alive connections.
  srv_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Binding to any port picks a free one, and the URL is built from that port before listening
  // starts.
  int port = srv_.bind_to_any_port("127.0.0.1");
  url_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  waitUntil([this] { return srv_.is_running(); });
}

// Answers app-token GraphQL by matching substrings of the query text in the order below. The first
// match wins, and a query no branch knows gets a GraphQL error. It runs with mu_ held, taken by
// the /graphql handler.
json FakeLinear::appQuery(const std::string& query, const json& vars) {
  // A variable that is missing or is not a string reads as empty.
  auto var = [&](const char* k) { return vars.contains(k) && vars[k].is_string() ? vars[k].get<std::string>() : ""; };
  if (query.find("agentActivityCreate") != std::string::npos) {
    // The input of each agentActivityCreate is kept, in order, for activities().
    activities_.push_back(vars.value("input", json::object()));
    return json{{"data", {{"agentActivityCreate", {{"success", true}}}}}};
  }
  if (query.find("agentSessionUpdate") != std::string::npos) {
    session_updates_.push_back(json{{"id", var("id")}, {"input", vars.value("input", json::object())}});
    return json{{"data", {{"agentSessionUpdate", {{"success", true}}}}}};
  }
  if (query.find("agentSessions") != std::string::npos) {
    // Pages of two, so paging is exercised; the cursor is the index of the next node.
    const std::size_t from = var("after").empty() ? 0 : std::stoul(var("after"));
    json nodes = json::array();
    for (std::size_t i = from; i < agent_sessions_.size() && i < from + 2; ++i) nodes.push_back(agent_sessions_[i]);
    // Example with five sessions: pages [0,1], [2,3] and [4], with cursors "2", "4" and then
    // empty.
    const bool more = from + 2 < agent_sessions_.size();
    return json{{"data",
                 {{"agentSessions",
                   {{"nodes", nodes}, {"pageInfo", {{"hasNextPage", more}, {"endCursor", more ? std::to_string(from + 2) : ""}}}}}}}};
  }
  // Issues can be found by id or by identifier, because addIssue stores both keys.
  if (query.find("issue(id") != std::string::npos) {
    auto it = issues_.find(var("id"));
    if (it == issues_.end()) return json{{"data", {{"issue", nullptr}}}, {"errors", {{{"message", "Entity not found"}}}}};
    return json{{"data", {{"issue", it->second}}}};
  }
  if (query.find("workflowStateCreate") != std::string::npos) {
    const json input = vars.value("input", json::object());
    state_creates_.push_back(input);
    auto it = teams_.find(input.value("teamId", ""));
    if (it == teams_.end()) return json{{"errors", {{{"message", "Entity not found"}}}}};
    if (it->second.locked) return json{{"errors", {{{"message", "You don't have permission to create workflow states"}}}}};
    double position = 0;
    // Without a given position, a new state goes one past the highest existing position, or to 0
    // on a team with no states.
    for (const auto& st : it->second.states) position = std::max(position, st.value("position", 0.0) + 1);
    if (input.contains("position")) position = input["position"].get<double>();
    json state = {{"id", "st-" + std::to_string(++next_)}, {"name", input.value("name", "")}, {"type", input.value("type", "")},
                  {"position", position}};
    it->second.states.push_back(state);
    return json{{"data", {{"workflowStateCreate", {{"success", true}, {"workflowState", state}}}}}};
  }
  // Returns each team with the requested key, listing only its state names.
  if (query.find("teams(filter") != std::string::npos) {
    json nodes = json::array();
    for (const auto& [id, t] : teams_) {
      if (t.key != var("key")) continue;
      json states = json::array();
      for (const auto& st : t.states) states.push_back({{"name", st.value("name", "")}});
      nodes.push_back({{"id", id}, {"states", {{"nodes", states}}}});
    }
    return json{{"data", {{"teams", {{"nodes", nodes}}}}}};
  }
  if (query.find("team(id") != std::string::npos) {
    auto it = teams_.find(var("id"));
    if (it == teams_.end()) return json{{"data", {{"team", nullptr}}}};
    return json{{"data", {{"team", {{"id", it->first}, {"key", it->second.key}, {"states", {{"nodes", it->second.states}}}}}}}};
  }
  if (query.find("issueLabelCreate") != std::string::npos) {
    const json input = vars.value("input", json::object());
    const std::string team = input.value("teamId", "");
    // An empty teamId means a workspace label, which is refused while refuseWorkspaceLabels is
    // set.
    if (team.empty() && refuse_workspace_labels_) return json{{"errors", {{{"message", "workspace labels need an admin"}}}}};
    labels_.emplace_back(input.value("name", ""), team);
    return json{{"data", {{"issueLabelCreate", {{"success", true}}}}}};
  }
  if (query.find("issueLabels(") != std::string::npos) {
    json nodes = json::array();
    for (const auto& [name, team] : labels_) {
      if (name != var("name")) continue;
      // A label's id is "l-" plus its name and team. A workspace label has a null team.
      nodes.push_back({{"id", "l-" + name + team}, {"team", team.empty() ? json(nullptr) : json{{"id", team}}}});
    }
    return json{{"data", {{"issueLabels", {{"nodes", nodes}}}}}};
  }
  if (query.find("project(id") != std::string::npos) {
    auto it = projects_.find(var("id"));
    if (it == projects_.end()) return json{{"data", {{"project", nullptr}}}, {"errors", {{{"message", "Entity not found"}}}}};
    return json{{"data", {{"project", it->second}}}};
  }
  return json{{"errors", {{{"message", "the stand-in does not know this query"}}}}};
}

void FakeLinear::addIssue(const std::string& id, const std::string& identifier, const std::string& team,
                          std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  json nodes = json::array();
  for (const auto& l : labels) nodes.push_back({{"name", l}});
  // The team id is "t-" plus the key, the same team id that sessionCreated sends.
  json issue = {{"id", id}, {"identifier", identifier}, {"team", {{"id", "t-" + team}, {"key", team}}}, {"labels", {{"nodes", nodes}}}};
  issues_[id] = issue;
  // The second key lets issue(id:) lookups use the identifier as well as the id.
  issues_[identifier] = issue;
}

void FakeLinear::addProject(const std::string& id, const std::string& status, std::vector<std::string> team_keys) {
  std::lock_guard lock(mu_);
  json teams = json::array();
  for (const auto& k : team_keys) teams.push_back({{"key", k}});
  projects_[id] = {{"id", id}, {"name", "Project " + id}, {"status", {{"name", status}}}, {"teams", {{"nodes", teams}}}};
}

void FakeLinear::addSession(const json& session) {
  std::lock_guard lock(mu_);
  // Sessions are inserted at the front, so the one added last is listed first and paging runs from
  // newest to oldest.
  agent_sessions_.insert(agent_sessions_.begin(), session);
}

std::vector<json> FakeLinear::activities() {
  std::lock_guard lock(mu_);
  return activities_;
}

std::vector<json> FakeLinear::sessionUpdates() {
  std::lock_guard lock(mu_);
  return session_updates_;
}

int FakeLinear::refreshes() {
  std::lock_guard lock(mu_);
  return refreshes_;
}

int FakeLinear::graphqlCalls() {
  std::lock_guard lock(mu_);
  return graphql_calls_;
}

// Forgets every access token, so each one gets 401 until refreshed. Refresh tokens stay valid.
void FakeLinear::expireAccessTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

void FakeLinear::refuseRefreshes(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_refresh_ = refuse;
}

void FakeLinear::setTokenLifetime(int seconds) {
  std::lock_guard lock(mu_);
  lifetime_ = seconds;
}

// Reads tokens_ without locking, so its callers hold mu_.
bool FakeLinear::tokenOk(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  return auth.rfind("Bearer ", 0) == 0 && tokens_.contains(auth.substr(7));
}

std::vector<std::string> FakeLinear::authorizations() {
  std::lock_guard lock(mu_);
  return authorizations_;
}

void FakeLinear::overrideGraphql(Override f) {
  std::lock_guard lock(mu_);
  override_ = std::move(f);
}

// Wakes every held MCP stream. waitForRelease then returns at once until holdAgain is called.
void FakeLinear::releaseAll() {
  std::lock_guard lock(mu_);
  released_ = true;
  released_cv_.notify_all();
}

void FakeLinear::holdAgain() {
  std::lock_guard lock(mu_);
  released_ = false;
}

bool FakeLinear::waitForRelease(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns true if released_ became true within the limit, and false on timeout.
  return released_cv_.wait_for(lock, limit, [this] { return released_; });
}

void FakeLinear::addTeam(const std::string& id, const std::string& key,
                         const std::vector<std::tuple<std::string, std::string, double>>& states) {
  std::lock_guard lock(mu_);
  Team t;
  t.key = key;
  for (const auto& [name, type, position] : states) {
    t.states.push_back({{"id", "st-" + std::to_string(++next_)}, {"name", name}, {"type", type}, {"position", position}});
  }
  teams_[id] = std::move(t);
}

void FakeLinear::addLabel(const std::string& name, const std::string& team_id) {
  std::lock_guard lock(mu_);
  labels_.emplace_back(name, team_id);
}

void FakeLinear::lockTeam(const std::string& id) {
  std::lock_guard lock(mu_);
  teams_[id].locked = true;
}

void FakeLinear::refuseWorkspaceLabels(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_workspace_labels_ = refuse;
}

std::vector<std::string> FakeLinear::teamStates(const std::string& id) {
  std::lock_guard lock(mu_);
  // Works on a copy sorted by position. The stable sort keeps states with equal positions in the
  // order they were added.
  std::vector<json> states = teams_[id].states;
  std::stable_sort(states.begin(), states.end(),
                   [](const json& a, const json& b) { return a.value("position", 0.0) < b.value("position", 0.0); });
  std::vector<std::string> out;
  for (const auto& st : states) out.push_back(st.value("name", ""));
  return out;
}

std::vector<std::string> FakeLinear::labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // A workspace label is listed by its name alone, a team label as name@team.
  for (const auto& [name, team] : labels_) out.push_back(team.empty() ? name : name + "@" + team);
  return out;
}

std::vector<json> FakeLinear::stateCreates() {
  std::lock_guard lock(mu_);
  return state_creates_;
}

std::vector<FakeLinear::McpCall> FakeLinear::mcpCalls() {
  std::lock_guard lock(mu_);
  return mcp_calls_;
}

// Sets up later tools/call streams: the number of messages, whether the last one waits for
// releaseAll, and whether the connection drops after the first message.
void FakeLinear::mcpStream(int events, bool hold, bool cut) {
  std::lock_guard lock(mu_);
  mcp_events_ = events;
  mcp_hold_ = hold;
  mcp_cut_ = cut;
}

int FakeLinear::mcpStreamsLeft() {
  std::lock_guard lock(mu_);
  // The number of MCP streams that ended because a write to their reader failed.
  return mcp_left_;
}

void FakeLinear::mcpRoutes() {
  // Records the call and checks its token and session; false when it answered already.
  auto admit = [this](const httplib::Request& req, httplib::Response& res, bool needs_session) {
    std::lock_guard lock(mu_);
    McpCall c{req.method, {}, req.body};
    // Header names are lower-cased, so tests can look them up without regard to case.
    for (const auto& [k, v] : req.headers) c.headers[text::lower(k)] = v;
    mcp_calls_.push_back(std::move(c));
    authorizations_.push_back(req.get_header_value("Authorization"));
    if (!tokenOk(req)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer resource_metadata=\"https://mcp.linear.app/.well-known/oauth\"");
      res.set_content(R"({"error":"invalid_token"})", "application/json");
      return false;
    }
    const std::string sid = req.get_header_value("Mcp-Session-Id");
    // Only the session id issued last is accepted. Any earlier session gets 404 "Session not
    // found", as after a server restart.
    if (needs_session && (sid.empty() || sid != "mcp-session-" + std::to_string(mcp_sessions_))) {
      res.status = 404;
      res.set_content(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"}})", "application/json");
      return false;
    }
    return true;
  };
  srv_.Post("/mcp", [this, admit](const httplib::Request& req, httplib::Response& res) {
    const json msg = json::parse(req.body, nullptr, false);
    const std::string method = msg.is_object() ? msg.value("method", "") : "";
    // Only initialize may arrive without a session.
    if (!admit(req, res, method != "initialize")) return;
    const json id = msg.is_object() && msg.contains("id") ? msg["id"] : json(nullptr);
    if (method == "initialize") {
      std::lock_guard lock(mu_);
      // Each initialize issues a new session id, which retires the one before it.
      res.set_header("Mcp-Session-Id", "mcp-session-" + std::to_string(++mcp_sessions_));
      res.set_content(json{{"jsonrpc", "2.0"},
                           {"id", id},
                           {"result", {{"protocolVersion", "2025-06-18"}, {"serverInfo", {{"name", "linear"}}}, {"capabilities", json::object()}}}}
                          .dump(),
                      "application/json");
      return;
    }
    // Notifications are acknowledged with 202 and no body.
    if (method.rfind("notifications/", 0) == 0) {
      res.status = 202;
      return;
    }
    // Any method other than tools/call gets an empty result.
    if (method != "tools/call") {
      res.set_content(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}}.dump(), "application/json");
      return;
    }
    int events = 0;
    bool hold = false, cut = false;
    {
      std::lock_guard lock(mu_);
      events = mcp_events_;
      hold = mcp_hold_;
      cut = mcp_cut_;
    }
    res.set_header("Cache-Control", "no-cache");
    // Sends server-sent events: progress notifications numbered from 1, then the result carrying
    // the request id. With events 3, it sends progress 1 and progress 2, then the result as SSE id
    // 3.
    res.set_chunked_content_provider("text/event-stream", [this, id, events, hold, cut](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < events; ++i) {
        // With hold set, the last message waits up to 20 s for releaseAll.
        if (hold && i + 1 == events) waitForRelease(std::chrono::seconds(20));
        const json data = i + 1 == events
                              ? json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", "done"}}}}}}}
                              : json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", i + 1}}}};
        const std::string ev = "event: message\nid: " + std::to_string(i + 1) + "\ndata: " + data.dump() + "\n\n";
        // A failed write means the reader left; the stream is counted in mcp_left_ and ends.
        if (!sink.write(ev.data(), ev.size())) {
          std::lock_guard lock(mu_);
          ++mcp_left_;
          return false;
        }
        if (cut) return false;  // the connection breaks after the first event
      }
      sink.done();
      return true;
    });
  });
  srv_.Get("/mcp", [this, admit](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, true)) return;
    // Sends one tools/list_changed notification, then a keep-alive comment every 20 ms.
    res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
      const std::string first = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";
      bool ok = sink.write(first.data(), first.size());
      // Keeps the stream alive until its reader leaves or the test ends (at most 20 s).
      for (int i = 0; ok && i < 1000 && !waitForRelease(std::chrono::milliseconds(20)); ++i) {
        ok = sink.write(": keep-alive\n\n", 14);
      }
      if (!ok) {
        std::lock_guard lock(mu_);
        ++mcp_left_;
        return false;
      }
      sink.done();
      return true;
    });
  });
  // Ending a session only needs a valid token and the current session id.
  srv_.Delete("/mcp", [admit](const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, true)) return;
    res.status = 200;
  });
}

FakeLinear::~FakeLinear() {
  // releaseAll comes first so held streams finish and stop can return; then the server thread is
  // joined.
  releaseAll();
  srv_.stop();
  thread_.join();
}

void FakeLinear::signIn(const LinearUser& u) {
  std::lock_guard lock(mu_);
  signed_in_ = u;
}

void FakeLinear::signIn(Browser& b, const LinearUser& u) {
  std::lock_guard lock(mu_);
  sessions_[u.id] = u;
  b.cookies[url_.substr(7)]["linear_session"] = u.id;
}

std::string FakeLinear::lastAuthorize() {
  std::lock_guard lock(mu_);
  return last_authorize_;
}

int FakeLinear::exchanges() {
  std::lock_guard lock(mu_);
  return exchanges_;
}

std::vector<std::string> FakeLinear::appTokens() {
  std::lock_guard lock(mu_);
  return app_tokens_;
}

std::string Page::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Header names are compared without regard to case; a missing header gives an empty string.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

Page Browser::get(const std::string& url, bool follow) { return send("GET", url, "", follow); }

Page Browser::post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form, bool follow) {
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body += "&";
    // Builds a URL-encoded form from the fields, in the given order.
    body += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
  }
  return send("POST", url, body, follow);
}

// Follows up to 10 redirects, switching to GET without a body after each one, as a browser does
// after a form post. A chain longer than that returns an empty Page.
Page Browser::send(const std::string& method, const std::string& start, const std::string& body, bool follow) {
  std::string url = start;
  std::string m = method;
  std::string b = body;
  for (int hop = 0; hop < 10; ++hop) {
    Url u = parseUrl(url);
    httplib::Client cli(u.host, u.port);
    cli.set_connection_timeout(10);
    cli.set_read_timeout(30);
    httplib::Headers h;
    // Cookies are kept per host:port, the same key that FakeLinear::signIn(Browser&, ...) writes.
    const std::string jar_key = u.host + ":" + std::to_string(u.port);
    std::string cookie_header;
    for (const auto& [k, v] : cookies[jar_key]) cookie_header += (cookie_header.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie_header.empty()) h.emplace("Cookie", cookie_header);
    auto res = m == "GET" ? cli.Get(u.target, h) : cli.Post(u.target, h, b, "application/x-www-form-urlencoded");
    Page page;
    page.url = url;
    if (!res) return page;
    page.status = res->status;
    page.body = res->body;
    for (const auto& [k, v] : res->headers) {
      page.headers.emplace(k, v);
      if (strcasecmp(k.c_str(), "Set-Cookie") == 0) {
        auto eq = v.find('=');
        // Only name=value is kept from each Set-Cookie; attributes after the first semicolon are
        // dropped.
        auto semi = v.find(';');
        cookies[jar_key][v.substr(0, eq)] = v.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
      }
    }
    if (!follow || res->status < 300 || res->status >= 400) return page;
    std::string loc = res->get_header_value("Location");
    // A relative Location is joined to the current origin.
    url = loc.rfind("http", 0) == 0 ? loc : u.origin + loc;
    m = "GET";
    b.clear();
  }
  return {};
}

// Each test gets a new temporary directory and a new fake Linear. Port 0 lets the relay pick a
// free port, and every Linear URL points at the fake.
void RelayWorld::SetUp() {
  dir_ = std::make_unique<kep::testing::TempDir>();
  linear_ = std::make_unique<FakeLinear>();
  cfg_ = config::Config{};
  cfg_.listen_host = "127.0.0.1";
  cfg_.listen_port = 0;
  cfg_.data_dir = *dir_ / "data";
  cfg_.sqlite_path = *dir_ / "data/relay.sqlite";
  cfg_.secret_key_file = *dir_ / "data/secret.key";
  cfg_.linear_client_id = FakeLinear::kClientId;
  cfg_.linear_client_secret = FakeLinear::kClientSecret;
  cfg_.linear_webhook_secret = "webhook-secret";
  cfg_.linear_url = linear_->url();
  cfg_.linear_api_url = linear_->url();
  cfg_.linear_mcp_url = linear_->url() + "/mcp";
  // Polls are held for 20 s here; InstalledWorld restarts the relay with 50 ms.
  cfg_.poll_hold = std::chrono::seconds(20);
  cfg_.io_threads = 1;
  cfg_.workers = 2;
  start();
}

void RelayWorld::TearDown() {
  // The relay stops before the fake Linear and the directory go away, because it uses both.
  stop();
  linear_.reset();
  dir_.reset();
}

void RelayWorld::start() {
  auto r = Relay::start(cfg_, embedding_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // base_ follows the relay's URL after every start, since the port is picked anew each time.
  relay_ = std::move(*r);
  base_ = relay_->url();
}

void RelayWorld::onPostgres(PgCluster** cluster) {
  std::string url;
  newPgDatabase(cluster, &url);
  // Returns without changing the relay when the database could not be made or the test was
  // skipped.
  if (IsSkipped() || HasFatalFailure()) return;
  stop();
  // The SQLite path is cleared so the restarted relay uses only the Postgres URL.
  cfg_.sqlite_path.clear();
  cfg_.postgres_url = url;
  start();
}

void RelayWorld::stop() {
  // Safe to call when nothing is running; relay_ is null afterwards.
  if (relay_) relay_->stop();
  relay_.reset();
}

void RelayWorld::install(const LinearUser& admin) {
  // The admin becomes the fake's signed-in user, so the authorize step grants to them. The install
  // flow must end on a 200 page saying "installed in".
  linear_->signIn(admin);
  Page p = browser_.get(base_ + "/linear/install");
  ASSERT_EQ(p.status, 200) << p.body;
  ASSERT_NE(p.body.find("installed in"), std::string::npos) << p.body;
}

// Returns the value of the first csrf field in the HTML, or an empty string when there is none.
std::string csrfOf(const std::string& html) {
  const std::string mark = "name=\"csrf\" value=\"";
  auto at = html.find(mark);
  if (at == std::string::npos) return {};
  at += mark.size();
  return html.substr(at, html.find('"', at) - at);
}

Page RelayWorld::approvalPage(const LinearUser& u, std::string* device_code, std::string* user_code) {
  linear_->signIn(u);
  // The device flow starts without a token and returns both codes and the page where they are
  // approved.
  Reply start = call("POST", "/v1/device", "", "{}");
  EXPECT_EQ(start.status, 200) << start.raw;
  *device_code = start.body.value("deviceCode", "");
  *user_code = start.body.value("userCode", "");
  return browser_.get(start.body.value("verificationUrl", ""));
}

std::string RelayWorld::signIn(const LinearUser& u) {
  // The fresh browser is swapped in for the approval and swapped back afterwards, so browser_
  // keeps its own cookies. u is left as the fake's signed-in user.
  Browser fresh;  // each person signs in from a browser of their own
  std::swap(fresh, browser_);
  std::string device, code;
  Page page = approvalPage(u, &device, &code);
  EXPECT_EQ(page.status, 200) << page.body;
  Page done = browser_.post(base_ + "/device", {{"code", code}, {"csrf", csrfOf(page.body)}, {"decision", "approve"}});
  EXPECT_EQ(done.status, 200) << done.body;
  std::swap(fresh, browser_);
  // Once approved, exchanging the device code yields the machine's bearer token.
  Reply tok = call("POST", "/v1/device/token", "", json{{"deviceCode", device}}.dump());
  EXPECT_EQ(tok.body.value("status", ""), "approved") << tok.raw;
  return tok.body.value("token", "");
}

Reply RelayWorld::call(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& body) {
  Url u = parseUrl(base_);
  httplib::Client cli(u.host, u.port);
  cli.set_read_timeout(60);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  // GET and DELETE send no body; any other method is sent as a JSON POST. An empty token sends no
  // Authorization header.
  auto res = method == "GET"      ? cli.Get(path, h)
             : method == "DELETE" ? cli.Delete(path, h)
                                  : cli.Post(path, h, body, "application/json");
  return replyOf(res);
}

Reply RelayWorld::post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body, const std::string& content_type) {
  Url u = parseUrl(base_);
  httplib::Client cli(u.host, u.port);
  cli.set_read_timeout(60);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  auto res = cli.Post(path, h, body, content_type);
  // Unlike replyOf, the response headers are not copied into the Reply.
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.raw = res->body;
  r.body = json::parse(res->body, nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  return r;
}

Reply RelayWorld::linearHook(const json& payload, const std::optional<std::string>& signature) {
  const std::string body = payload.dump();
  // By default the signature is the HMAC of the exact body that is sent. An empty signature sends
  // no header.
  const std::string sig = signature ? *signature : crypto::hmacSha256Hex(cfg_.linear_webhook_secret, body);
  std::vector<std::pair<std::string, std::string>> h;
  if (!sig.empty()) h.emplace_back("Linear-Signature", sig);
  h.emplace_back("Linear-Event", payload.value("type", ""));
  return post("/webhooks/linear", h, body);
}

Reply RelayWorld::githubHook(const std::string& repo, const std::string& secret, const std::string& event,
                             const std::string& delivery, const json& payload, bool form) {
  // The signature covers the bytes actually sent, whether that is the form or the JSON body.
  const std::string body = form ? "payload=" + httplib::detail::encode_query_param(payload.dump()) : payload.dump();
  return post("/webhooks/github/" + repo,
              {{"X-GitHub-Event", event},
               {"X-GitHub-Delivery", delivery},
               {"X-Hub-Signature-256", "sha256=" + crypto::hmacSha256Hex(secret, body)}},
              body, form ? "application/x-www-form-urlencoded" : "application/json");
}

std::vector<json> RelayWorld::eventsOf(const std::string& token, long long after) {
  Reply r = call("GET", "/v1/events?after=" + std::to_string(after), token);
  std::vector<json> out;
  // Any failed call, or a reply without events, gives an empty list.
  if (r.status == 200 && r.body.is_object() && r.body.contains("events")) {
    for (const auto& e : r.body["events"]) out.push_back(e);
  }
  return out;
}

// Stamps the current time in milliseconds and fixed organization and webhook ids. A createdAt
// already in fields is kept, which lets a test make a second delivery differ from the first.
json linearEnvelope(const std::string& type, const std::string& action, json fields) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  fields["type"] = type;
  fields["action"] = action;
  fields["organizationId"] = "o-acme";
  fields["webhookId"] = "wh-acme";
  fields["webhookTimestamp"] = now.count();
  if (!fields.contains("createdAt")) fields["createdAt"] = text::rfc3339(std::chrono::system_clock::now());
  return fields;
}

json sessionCreated(const std::string& session, const std::string& issue_id, const std::string& identifier,
                    const std::string& team) {
  // appUserId is app-o-acme. A comment by that user id is treated as the app's own.
  return linearEnvelope(
      "AgentSessionEvent", "created",
      {{"agentSession",
        {{"id", session},
         {"status", "pending"},
         {"issueId", issue_id},
         {"createdAt", text::rfc3339(std::chrono::system_clock::now())},
         {"issue", {{"id", issue_id}, {"identifier", identifier}, {"title", "A title"}, {"team", {{"id", "t-" + team}, {"key", team}}}}}}},
       {"appUserId", "app-o-acme"}});
}

json RelayWorld::hello(const std::string& token, const std::string& repo, const std::string& machine,
                       const std::string& team) {
  // teamKey is sent only when a team is given; the reply must be 200.
  json h{{"repo", repo}, {"machine", machine}, {"version", "1.0.0"}};
  if (!team.empty()) h["teamKey"] = team;
  Reply r = call("POST", "/v1/hello", token, h.dump());
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.body;
}

Page RelayWorld::pageAs(const std::optional<LinearUser>& u, const std::string& path) {
  Browser b;
  // Without a user, redirects are not followed, so the test sees the redirect itself.
  if (!u) return b.get(base_ + path, false);
  linear_->signIn(b, *u);
  return b.get(base_ + path);
}

Reply RelayWorld::get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers) {
  Url u = parseUrl(base_);
  httplib::Client cli(u.host, u.port);
  cli.set_read_timeout(60);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  auto res = cli.Get(path, h);
  return replyOf(res);
}

void InstalledWorld::SetUp() {
  RelayWorld::SetUp();
  stop();
  // Restarts the relay with a 50 ms poll hold so that event polls come back quickly, then installs
  // the app.
  cfg_.poll_hold = std::chrono::milliseconds(50);
  start();
  install(bob());
}

std::string InstalledWorld::onlineMachine(const LinearUser& u, const std::string& repo, const std::string& name,
                                          const std::string& team) {
  std::string token = signIn(u);
  hello(token, repo, name, team);
  // The poll after hello is what makes the machine count as online. The offline-delegation test
  // calls hello without it.
  EXPECT_EQ(call("GET", "/v1/events?after=0", token).status, 200);
  return token;
}

}  // namespace kep::relayd::testing
