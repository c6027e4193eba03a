#pragma once

// The sandbox's whole world: the Linear workspace, the relay's registry, sign-ins, leases and
// event stream, and the GitHub pull requests. Plain data guarded by the owner's lock; the
// JSON mapping is the persistence snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kep::sandbox::server {

using nlohmann::json;

struct WorkflowState {
  std::string id, name, type, color;
  double position = 0;
};

struct Team {
  std::string id, key, name;
  std::vector<WorkflowState> states;
  // False models a Linear app without the right to create workflow states.
  bool canCreateStates = true;
  int nextNumber = 1;
};

// A label with an empty teamId is a workspace label.
struct Label {
  std::string id, name, color, description, teamId;
};

// `issueId` blocks `relatedIssueId` when type is "blocks".
struct Relation {
  std::string id, type, issueId, relatedIssueId;
};

struct Comment {
  std::string id, issueId, body, author, at;
};

struct Issue {
  std::string id, identifier, teamId, title, description, stateId, projectId, createdAt;
  std::vector<std::string> labelIds;
};

struct Project {
  std::string id, name, description;
  std::vector<std::string> teams;  // team keys; empty means every registered repo may build it
  std::string status = "Backlog";  // the project status's name
};

struct ExternalURL {
  std::string label, url;
};

struct AgentSession {
  std::string id, issueId, status, createdAt;
  std::vector<ExternalURL> externalUrls;  // set by the app through agentSessionUpdate
};

struct Activity {
  std::string id, sessionId, at;
  json content;
  bool ephemeral = false;
};

// mergeable: 1 true, 0 false, -1 not computed yet (null on the wire). While nullReads is
// above zero, reads answer null and count it down.
struct PullRequest {
  int number = 0;
  std::string repo, head, base, title, body, state, createdAt, mergedAt;
  int mergeable = 1;
  std::string mergeableState = "clean";
  int nullReads = 0;
};

// Faults a test sets through /sandbox/faults/ (see faults.h).
struct Faults {
  std::vector<int> heldPulls;  // pull request numbers whose GitHub reads wait for release
  int waitingReads = 0;        // GitHub reads waiting on a held pull request right now
};

// Who every sign-in is: the sandbox has one person, in one Linear organization that the
// agent app may be installed in.
struct Identity {
  std::string userId = "user-sandbox";
  std::string tenant = "sandbox";
  std::string email = "dev@sandbox.test";
  std::string linearId = "linear-user-sandbox";
  std::string linearName = "Sandbox Dev";
  std::string linearUrl = "https://linear.app/sandbox/profiles/dev";
  std::string orgId = "linear-org-sandbox";
  std::string orgName = "Sandbox";
  std::string orgUrlKey = "sandbox";
  std::string appUserId = "linear-app-user-kep";
  std::string appUserName = "kep";
};

// Linear's side of the agent's OAuth application. The secrets are made once and kept in the
// snapshot, so a relay holding the sandbox's tokens can still refresh them after a restart.
struct LinearApp {
  std::string clientId, clientSecret, webhookSecret;
  std::string webhookId;  // the app's webhook in the sandbox's organization (one per workspace)
  bool installed = false;
};

// One OAuth grant: an access token and the refresh token that renews it, stored as digests.
// A refresh replaces both digests; revoking or uninstalling ends the grant.
struct OAuthGrant {
  std::string id, accessHash, refreshHash, actor, scope;  // actor: "app" or "user"
  std::int64_t accessExpiresMs = 0;                         // Unix milliseconds
  std::vector<std::string> usedRefreshHashes;               // rotated out: invalid_grant
  bool revoked = false;
};

// An authorization code between the redirect and its exchange; never saved.
struct OAuthCode {
  std::string code, redirectURI, challenge, scope, actor, grantId;
  std::int64_t expiresMs = 0;
  bool used = false;
};

// A webhook the sandbox sends as Linear or GitHub would. `payload` is completed (timestamp)
// and signed when it goes out; `body` then holds the exact bytes, which a redelivery reuses.
struct Outgoing {
  std::int64_t id = 0;
  std::string service;  // "linear" or "github"
  std::string event;    // Linear: type + " " + action; GitHub: X-GitHub-Event
  std::string url, secret, deliveryId;
  json payload;
  std::string body;   // set once sent (or given for a redelivery of the same bytes)
  // Linear: send only Linear-Signature, leaving out the headers Linear is not documented to send.
  bool signatureOnly = false;
  int status = 0;     // HTTP status of the answer; 0 while waiting, -1 when unreachable
  std::string error;  // why it could not be delivered
  std::string sentAt;
  bool done = false;
};

// A GitHub repository webhook, as a person sets one up in the repository's settings.
struct GitHubHook {
  int id = 0;
  std::string repo, url, secret;
};

struct World {
  Identity identity;
  std::vector<Team> teams;
  std::vector<Label> labels;
  std::vector<Issue> issues;
  std::vector<Relation> relations;
  std::vector<Comment> comments;
  std::vector<Project> projects;
  std::vector<AgentSession> sessions;
  std::vector<Activity> activities;
  std::vector<PullRequest> pulls;
  LinearApp linearApp;
  std::vector<OAuthGrant> grants;
  std::vector<GitHubHook> githubHooks;
  Faults faults;                   // not part of the snapshot
  std::vector<OAuthCode> oauthCodes;  // not part of the snapshot
  std::vector<Outgoing> outbox;       // not part of the snapshot
  std::vector<std::string> mcpSessions;  // not part of the snapshot: the tool server's open sessions
  std::string linearWebhookURL;       // not part of the snapshot: from the flags or set at run time
  bool linearSignatureOnly = false;   // not part of the snapshot: see Outgoing::signatureOnly
  std::int64_t nextOutgoingId = 1;
  int nextPullNumber = 1;
  int nextHookId = 1;

  Team* teamById(std::string_view id);
  Team* teamByKey(std::string_view key);
  Team* teamOf(const Issue& issue);
  // By Linear id or by identifier (any letter case).
  Issue* issue(std::string_view id_or_identifier);
  Label* labelById(std::string_view id);
  const WorkflowState* stateById(std::string_view id) const;
  WorkflowState* stateByName(Team& team, std::string_view name);
  Project* project(std::string_view id);
  AgentSession* session(std::string_view id);
  AgentSession* latestSession(const Issue& issue);
  OAuthGrant* grant(std::string_view id);
  PullRequest* pull(std::string_view repo, int number);

  // A workspace label of that name, created when missing.
  Label& ensureWorkspaceLabel(std::string_view name);
  std::vector<std::string> labelNames(const Issue& issue) const;

};

// The standard Linear team: the six states the pipeline needs plus Canceled.
Team makeTeam(std::string key, std::string name, const std::vector<std::string>& omit_states);

json toJson(const World& world);
World worldFromJson(const json& j);

std::string nowText();

}  // namespace kep::sandbox::server
