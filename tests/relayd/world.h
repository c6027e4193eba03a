#pragma once

// The relay's test world: a stand-in for Linear's sign-in and GraphQL `viewer` (cpp-httplib
// on loopback), a real relay in this process on a free port, a browser that follows
// redirects and keeps cookies, and machine calls over real HTTP.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "pg_cluster.h"
#include "relay/config/settings.h"
#include "relay/service/app.h"
#include "relay/store/store.h"
#include "support/temp_dir.h"

namespace kep::relayd::testing {

using nlohmann::json;

struct LinearUser {
  std::string id, name, email, url;
  std::string org_id, org_name, org_url_key;
};

class Browser;

// Linear as the relay's browser flows see it: /oauth/authorize approves at once for whoever
// is signed in, /oauth/token checks the client, the code and its PKCE verifier, and /graphql
// answers `viewer` for the token.
class FakeLinear {
 public:
  FakeLinear();
  ~FakeLinear();
  std::string url() const { return url_; }
  void signIn(const LinearUser& u);
  // Signs one browser in to Linear as u (a cookie of Linear's origin), for people signing in
  // at the same time from browsers of their own; browsers without it are whoever signIn named.
  void signIn(Browser& b, const LinearUser& u);
  // The query of the last authorize request.
  std::string lastAuthorize();
  // How many codes were exchanged.
  int exchanges();
  // Access tokens handed out, by whether they belong to the app.
  std::vector<std::string> appTokens();

  // Linear as the app sees it: issues and projects its GraphQL answers for, the app's agent
  // sessions (newest first), the activities the relay posted, and the app's tokens.
  void addIssue(const std::string& id, const std::string& identifier, const std::string& team,
                std::vector<std::string> labels = {});
  void addProject(const std::string& id, const std::string& status, std::vector<std::string> team_keys);
  // A session for agentSessions to list (the newest goes first).
  void addSession(const json& session);
  std::vector<json> activities();
  // The agentSessionUpdate calls the relay made: {id, input} each.
  std::vector<json> sessionUpdates();
  // How many refresh grants were asked for, and how many GraphQL calls were made.
  int refreshes();
  int graphqlCalls();
  // Every access token handed out so far answers 401 from now on.
  void expireAccessTokens();
  // Refresh grants answer 400 invalid_grant.
  void refuseRefreshes(bool refuse);
  // expires_in of the tokens handed out from now on.
  void setTokenLifetime(int seconds);

  // What machines reach through the relay. Every Authorization header /graphql and /mcp saw.
  std::vector<std::string> authorizations();
  // Answers /graphql calls made with a good token instead of the stand-in's own answers, while
  // it returns true. Runs on one of the stand-in's threads, without its lock.
  using Override = std::function<bool(const httplib::Request&, httplib::Response&)>;
  void overrideGraphql(Override f);
  // Ends every wait an override or a tool server stream is in (also done on destruction).
  void releaseAll();
  // Held answers wait for the next releaseAll again.
  void holdAgain();
  // Waits (bounded) until releaseAll was called; false when it timed out. For overrides.
  bool waitForRelease(std::chrono::milliseconds limit);

  // Teams for the team set-up: a team's workflow states (name, type, position) and labels
  // (a workspace label has no team). A locked team refuses new states; workspace labels can
  // be refused as a whole (the app may create only team labels).
  void addTeam(const std::string& id, const std::string& key, const std::vector<std::tuple<std::string, std::string, double>>& states);
  void addLabel(const std::string& name, const std::string& team_id = "");
  void lockTeam(const std::string& id);
  void refuseWorkspaceLabels(bool refuse);
  // The names of a team's states, in position order, and every label as "name" or "name@team".
  std::vector<std::string> teamStates(const std::string& id);
  std::vector<std::string> labels();
  // The inputs of the workflowStateCreate calls, in order.
  std::vector<json> stateCreates();

  // Linear's tool server at /mcp (Streamable HTTP): `initialize` opens a session (its id in
  // Mcp-Session-Id, required from then on), `tools/call` answers as an event stream of
  // mcpEvents events, `ping` answers plain JSON; GET opens the server's own event stream,
  // DELETE ends the session.
  struct McpCall {
    std::string method;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  std::vector<McpCall> mcpCalls();
  // How a tools/call stream goes: `events` events; with `hold`, the last waits for
  // releaseAll(); with `cut`, the connection breaks after the first.
  void mcpStream(int events, bool hold, bool cut);
  // Event streams whose reader went away (the stand-in noticed while writing).
  int mcpStreamsLeft();

  static constexpr const char* kClientId = "client-id";
  static constexpr const char* kClientSecret = "client-secret";

 private:
  struct Grant {
    LinearUser user;
    std::string challenge, redirect;
    bool as_app = false;
  };
  // The app's own queries (under mu_).
  json appQuery(const std::string& query, const json& vars);
  httplib::Server srv_;
  std::thread thread_;
  std::string url_;
  std::mutex mu_;
  LinearUser signed_in_;
  std::map<std::string, LinearUser> sessions_;  // by the linear_session cookie
  std::map<std::string, Grant> codes_;
  std::map<std::string, Grant> tokens_;
  std::vector<std::string> app_tokens_;
  std::map<std::string, Grant> refresh_tokens_;
  std::map<std::string, json> issues_, projects_;
  std::vector<json> agent_sessions_, activities_, session_updates_;
  std::string last_authorize_;
  std::vector<std::string> authorizations_;
  Override override_;
  std::condition_variable released_cv_;
  bool released_ = false;
  struct Team {
    std::string key;
    std::vector<json> states;
    bool locked = false;
  };
  std::map<std::string, Team> teams_;
  std::vector<std::pair<std::string, std::string>> labels_;  // name, team id (empty: workspace)
  std::vector<json> state_creates_;
  bool refuse_workspace_labels_ = false;
  std::vector<McpCall> mcp_calls_;
  int mcp_events_ = 2;
  bool mcp_hold_ = false, mcp_cut_ = false;
  int mcp_left_ = 0, mcp_sessions_ = 0;
  bool tokenOk(const httplib::Request& req);  // under mu_
  void mcpRoutes();
  int exchanges_ = 0, refreshes_ = 0, graphql_calls_ = 0;
  int lifetime_ = 86399;
  bool refuse_refresh_ = false;
  int next_ = 0;
};

struct Page {
  int status = 0;
  std::string body;
  std::string url;  // where it came from (after redirects)
  std::multimap<std::string, std::string> headers;
  std::string header(const std::string& name) const;
};

// Follows redirects (up to 10) across the relay and Linear, keeping each origin's cookies.
class Browser {
 public:
  Page get(const std::string& url, bool follow = true);
  Page post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form, bool follow = true);
  std::map<std::string, std::map<std::string, std::string>> cookies;  // by host:port

 private:
  Page send(const std::string& method, const std::string& url, const std::string& body, bool follow);
};

struct Reply {
  int status = 0;
  json body;  // null when not JSON
  std::string raw;
  std::multimap<std::string, std::string> headers;
};

// Two people of Acme and one of Globex.
inline LinearUser bob() { return {"u-bob", "Bob", "bob@acme.test", "https://linear.app/acme/profiles/bob", "o-acme", "Acme", "acme"}; }
inline LinearUser ann() { return {"u-ann", "Ann", "ann@acme.test", "https://linear.app/acme/profiles/ann", "o-acme", "Acme", "acme"}; }
inline LinearUser eve() { return {"u-eve", "Eve", "eve@globex.test", "https://linear.app/globex/profiles/eve", "o-globex", "Globex", "globex"}; }

// Linear's webhook envelope around `fields`, stamped now, for Acme's workspace.
json linearEnvelope(const std::string& type, const std::string& action, json fields);
// An agent session `created` for an issue of a team.
json sessionCreated(const std::string& session, const std::string& issue_id, const std::string& identifier,
                    const std::string& team);

// The CSRF field of the approval page's forms; empty when there is none.
std::string csrfOf(const std::string& html);

class RelayWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the relay with cfg_ (after a test changed it, stop() first).
  void start();
  void stop();
  // Starts the relay again on a new PostgreSQL database of this program's cluster; returns as
  // newPgDatabase does (the test is skipped when the server is not installed).
  void onPostgres(PgCluster** cluster);

  // Installs the app in the user's organization through /linear/install.
  void install(const LinearUser& admin);
  // Signs a machine in through the device page as `u`: the machine token.
  std::string signIn(const LinearUser& u);
  // The approval page for a new device code, signed in as `u`; the code's device code.
  Page approvalPage(const LinearUser& u, std::string* device_code, std::string* user_code);

  Reply call(const std::string& method, const std::string& path, const std::string& token, const std::string& body = "");
  // A POST with exactly these headers and body.
  Reply post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
             const std::string& body, const std::string& content_type = "application/json");
  // A webhook as Linear sends it, signed with the app's webhook secret (or `signature` as given).
  Reply linearHook(const json& payload, const std::optional<std::string>& signature = std::nullopt);
  // A GitHub webhook for repo, signed with secret.
  Reply githubHook(const std::string& repo, const std::string& secret, const std::string& event,
                   const std::string& delivery, const json& payload, bool form = false);
  // The events of one machine after `after`, without waiting (poll_hold must be short).
  std::vector<json> eventsOf(const std::string& token, long long after = 0);
  json hello(const std::string& token, const std::string& repo, const std::string& machine, const std::string& team = "");
  // A page of the relay in a browser of its own, signed in to Linear as `u` (none: nobody is
  // signed in anywhere, and Linear's sign-in is not followed).
  Page pageAs(const std::optional<LinearUser>& u, const std::string& path);
  // GET path with extra headers; the raw answer.
  Reply get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {});


  std::unique_ptr<kep::testing::TempDir> dir_;
  std::unique_ptr<FakeLinear> linear_;
  config::Config cfg_;
  Embedding embedding_;  // what start() passes to Relay::start
  std::unique_ptr<Relay> relay_;
  std::string base_;
  Browser browser_;
};

// The world with the app installed in Acme (by Bob) and polls that answer at once when there
// is no news, so a test reads a machine's events without waiting.
class InstalledWorld : public RelayWorld {
 protected:
  void SetUp() override;
  // A machine that said hello for the repository and team and has polled (so it is online).
  std::string onlineMachine(const LinearUser& u, const std::string& repo, const std::string& name,
                            const std::string& team = "VEL");
};

// Waits (at most `limit`, checking every 10 ms) until pred holds.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kep::relayd::testing
