#pragma once

// The records exchanged with the relay, as plain structs. Their JSON mapping (member names,
// members left out when empty, case-insensitive decoding) lives in protocol/json.h.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kep::protocol {

// Times travel as RFC 3339 texts; the zero value is the Unix epoch.
using Time = std::chrono::system_clock::time_point;

// Answer to the device-code request: where the user goes and how often to ask.
struct DeviceStart {
  std::string DeviceCode{};       // deviceCode
  std::string UserCode{};         // userCode: shown to the user
  std::string VerificationURL{};  // verificationUrl: the page the user opens
  long long IntervalSeconds = 0;  // interval: seconds between polls
  long long ExpiresIn = 0;        // expiresIn: seconds until the code expires
};

// Who the machine is signed in as.
struct Me {
  std::string UserID{};      // userId
  std::string Tenant{};      // tenant
  std::string Email{};       // email
  std::string LinearID{};    // linearId
  std::string LinearName{};  // linearName
  std::string LinearURL{};   // linearUrl: the user's Linear profile
  std::string Machine{};     // machine
  std::vector<std::string> Teams{};  // teams (omitted when empty): team keys this repo builds for
};

// Answer to one poll of the device-code flow.
struct DeviceToken {
  std::string Status{};     // status: "approved", "expired", "denied", anything else = not yet
  std::string Token{};      // token (omitted when empty)
  std::optional<protocol::Me> Me{};  // me (omitted when absent)
};

// Sent by `start` to introduce the machine.
struct Hello {
  std::string Repo{};     // repo: owner/name
  std::string Machine{};  // machine
  std::string Version{};  // version
  std::string TeamKey{};  // teamKey (omitted when empty)
};

// An entry of the relay's repository registry. No member is omitted.
struct RepoInfo {
  std::string Repo{};         // repo: owner/name
  std::string Alias{};        // alias
  std::string Description{};  // description
  std::vector<std::string> Teams{};       // teams
  std::vector<std::string> DefaultFor{};  // defaultFor
};

// One entry of the event stream.
struct Event {
  std::int64_t ID = 0;         // id: the client's cursor
  std::string Kind{};            // kind: delegated, prompted, commented, project_planned, merged
  std::string Issue{};           // issue (omitted when empty)
  std::string IssueID{};         // issueId (omitted when empty)
  std::string AgentSessionID{};  // agentSessionId (omitted when empty)
  std::string ProjectID{};       // projectId (omitted when empty)
  std::string Text{};            // text (omitted when empty)
  std::string Signal{};          // signal (omitted when empty): "stop"
  std::string Branch{};          // branch (omitted when empty)
  std::string Repo{};            // repo (omitted when empty)
  std::vector<RepoInfo> Repos{}; // repos (omitted when empty)
  Time At{};                   // at
};

// Answer to an event poll.
struct Events {
  std::vector<Event> Events{};  // events
};

// Answer to a lease claim.
struct Lease {
  std::string Ref{};      // ref
  bool Granted = false; // granted
  std::string Holder{};   // holder (omitted when empty)
  std::string Reason{};   // reason (omitted when empty)
};

// Answer to a slice dispatch.
struct Dispatch {
  std::string Ref{};      // ref
  std::string Repo{};     // repo (omitted when empty)
  std::string Status{};   // status: "unresolved" when no repository was found
  std::string Message{};  // message (omitted when empty)
};

// The repository registry.
struct Repos {
  std::vector<RepoInfo> Repos{};  // repos
};

// Registers a repository, or with only Repo set, looks its entry up.
struct RepoRegistration {
  std::string Repo{};         // repo (always written)
  std::string Alias{};        // alias (omitted when empty)
  std::string Description{};  // description (omitted when empty)
  std::vector<std::string> Teams{};       // teams (omitted when empty)
  std::vector<std::string> DefaultFor{};  // defaultFor (omitted when empty)
};

// Answer to a registration: the webhook GitHub must call, and the registry entry.
struct RepoHook {
  std::string URL{};     // url
  std::string Secret{};  // secret: the webhook's signing secret
  bool Verified = false;  // verified: GitHub's ping reached the relay
  std::string Repo{};         // repo
  std::string Alias{};        // alias
  std::string Description{};  // description
  std::vector<std::string> Teams{};       // teams
  std::vector<std::string> DefaultFor{};  // defaultFor
  std::string Label{};        // label (omitted when empty)

  RepoInfo Info() const { return RepoInfo{Repo, Alias, Description, Teams, DefaultFor}; }
};

// Asks the relay to create the workflow states and labels of these teams.
struct SetupRequest {
  std::vector<std::string> TeamIDs{};  // teamIds
};

// The relay's report on one team's workflow states and labels.
struct TeamSetup {
  std::string Team{};    // team: name or key
  std::string TeamID{};  // teamId
  std::vector<std::string> Created{};  // created
  std::vector<std::string> Missing{};  // missing
  std::string Error{};   // error (omitted when empty)
  std::vector<std::string> States{};   // states (omitted when empty)

  bool OK() const { return Missing.empty() && Error.empty(); }
};

struct SetupResponse {
  std::vector<TeamSetup> Teams{};  // teams
};

// One job on the dashboard.
struct JobStatus {
  std::string Ref{};     // ref
  std::string Kind{};    // kind
  std::string Status{};  // status
  std::string Stage{};   // stage (omitted when empty)
  std::vector<std::string> BlockedBy{};  // blockedBy (omitted when empty)
  std::string Note{};    // note (omitted when empty)
  Time UpdatedAt{};    // updatedAt
};

// The dashboard report.
struct Status {
  std::vector<JobStatus> Jobs{};  // jobs
};

}  // namespace kep::protocol
