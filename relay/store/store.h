#pragma once

// Everything the relay knows, behind one interface, over SQLite (one process) or PostgreSQL
// (several processes sharing one database). Both run the same SQL (numbered $N parameters,
// upserts with ON CONFLICT, RETURNING); only their DDL and locking differ (sql.h).
//
// Rules every implementation keeps:
// - A lease is granted by one conditional write (an upsert whose update has a WHERE), never
//   by reading and then writing: two claims racing for one ref cannot both win.
// - Event ids increase across the whole service and are never reused (not after deletion, not
//   after a restore). eventsAfter (and authenticatePoll) never answers an id while a lower id
//   for the same machine may still commit: with SQLite's single writer every id is committed
//   in order; on PostgreSQL a machine's events are appended one at a time (a lock per machine
//   held to the commit), so its ids commit in order too.
// - Every read or change a machine makes names its organization, and the queries filter by it.
// - An appended event is published to notifier() once committed, so held polls wake.
// - Times are milliseconds since the Unix epoch.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/error.h"
#include "relay/store/notifier.h"

namespace kep::relayd::store {

using Millis = std::int64_t;
using Id = std::int64_t;

// Errors callers tell apart (with `is`): a write that would break a unique key, and a database
// out of reach (the relay answers 503 until it is back).
extern const Error ErrDuplicate;
extern const Error ErrUnavailable;

// Logs a failed store call ("[relay] <doing>: <error>"), except when the database is out of
// reach: the store says that itself, once a minute while it lasts and once when it is back,
// so an outage does not write a line per request.
void logFailure(const Error& e, std::string_view doing = {});

struct Organization {
  Id id = 0;
  std::string linear_id, name, url_key;
  std::string app_user_id;  // the app's own user in the workspace
  bool installed = false;
  // Sealed (encrypted) texts; empty when not installed.
  std::string access_token, refresh_token;
  Millis token_expires_at = 0;
  Millis installed_at = 0;
};

struct Person {
  Id id = 0, org_id = 0;
  std::string linear_id, name, email, url;
  bool suspended = false;
};

struct Machine {
  Id id = 0, org_id = 0, person_id = 0;
  std::string name, repo, version, team_key;  // from the last hello
  Millis created_at = 0, last_seen = 0, last_poll = 0;
  Millis revoked_at = 0;  // 0: not revoked
};

// Who a machine token belongs to.
struct Principal {
  Machine machine;
  Person person;
  Organization org;  // without its tokens
};

struct DeviceCode {
  Id id = 0;
  std::string user_code;  // eight letters, no dash
  std::string status;     // pending, approved, denied, used
  Id person_id = 0;
  Millis created_at = 0, expires_at = 0;
};

struct Repo {
  Id id = 0, org_id = 0;
  std::string name;  // owner/name as first registered
  std::string alias, description;
  std::vector<std::string> teams, default_for;
  std::string secret;  // the GitHub webhook's signing secret
  bool verified = false;
};

// A registration: empty fields leave what is stored (default_for is always replaced, and the
// team keys it names stop being any other repository's default).
struct RepoChange {
  std::string name, alias, description;
  std::vector<std::string> teams, default_for;
  bool set_default_for = false;
};

struct LeaseView {
  std::string ref;
  Id org_id = 0, machine_id = 0;
  Millis granted_at = 0;
  std::string machine_name, person_email;
  Millis holder_last_seen = 0;
};

struct LeaseClaim {
  bool granted = false;
  // The lease as it stands after the claim: the holder, with its name and when it was last
  // seen, when not granted; the claimant's own (ref, machine, granted_at) when granted.
  LeaseView lease;
};

enum class ReleaseOutcome { Released, NotHeld, HeldByOther };

struct EventRow {
  Id id = 0, org_id = 0, machine_id = 0;
  std::string kind;
  std::string body;  // the event as JSON (without id)
  Millis at = 0;
};

struct PollRead {
  Principal principal;
  std::vector<EventRow> events;
};

struct StatusRow {
  Id machine_id = 0;
  std::string body;  // the last Status report, as JSON
  Millis at = 0;
};

// A machine as routing sees it.
struct MachineView {
  Machine machine;
  std::string person_email;
  std::string status_body;  // its last status report; empty when none
};

// A machine as routing weighs it.
struct RoutingMachine {
  Id id = 0;
  std::string name, repo;
  Millis last_poll = 0;
  int running = 0;          // jobs running at its last status report; 0 when none
  Millis reported_at = 0;   // when that report arrived; 0 when none
  Millis last_handed = 0;   // when it was last granted a lease (new, not its own again); 0 never
};

// The event a piece of work sends to the machine it goes to (the ref's holder when the claim is
// refused), written together with the claim where the database allows.
struct WorkEvent {
  std::string kind, body;
  Millis at = 0;
  std::string delivery;  // the webhook delivery it comes from; empty: none
  // With a delivery, its outcome is recorded with the event: these words around the name of
  // the machine the event went to (`unnamed` for a machine without one).
  std::string outcome_before, outcome_after, unnamed;
};

// The machine chosen for a piece of work and the claim on its ref made for that machine.
struct WorkClaim {
  std::optional<RoutingMachine> machine;  // none: no live machine builds the repository
  LeaseClaim claim;                       // made only when a machine was chosen
  // With a WorkEvent, once a machine was chosen: the event's id, 0 when its delivery had reached
  // that machine before.
  Id event_id = 0;
};

// A browser flow in progress (Linear's sign-in or the app's install).
struct OAuthState {
  std::string purpose;    // "device" or "install"
  std::string user_code;  // the device code it approves (device only)
  std::string browser;    // hash of the cookie that binds the flow to one browser
  Millis created_at = 0;
};

struct WebSession {
  Id person_id = 0;
  Millis expires_at = 0;
};

// A webhook delivery as received: kept a week, for duplicates, the dashboard and the admin.
// The outcome of a delivery whose handling has begun and not finished.
inline constexpr const char* kDeliveryReceived = "received";

struct Delivery {
  std::string identity;  // what recognises a redelivery of it
  std::string source;    // "linear" or "github"
  std::string kind, action;
  std::string outcome;   // what the relay did with it, in a few words
  Id org_id = 0;         // 0 until known
  Millis received_at = 0;
};

// An agent session the relay has taken in (from its webhook or the reconciliation).
struct AgentSession {
  Id org_id = 0;
  std::string session_id;
  std::string issue, issue_id;  // the identifier (VEL-12) and Linear's id
  Millis linear_created_at = 0;  // Linear's createdAt; what reconciliation pages back to
  Millis at = 0;
};

// Work for a repository none of whose machines has said hello yet: handed to the first that
// does.
struct WaitingWork {
  Id id = 0, org_id = 0;
  std::string repo, ref;
  std::string body;  // the event as JSON (without id)
  Millis at = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual Result<void> ping() = 0;
  // Published to after every committed event (its machine) and every change of a sign-in
  // (the machine, or 0 for everyone when a person's suspension changes).
  virtual Notifier& notifier() = 0;

  // Organizations and people.
  // Creates the organization by Linear id, or refreshes its name and key.
  virtual Result<Organization> upsertOrganization(const std::string& linear_id, const std::string& name,
                                                  const std::string& url_key, Millis now) = 0;
  // Records the app's install: its user and sealed tokens replace whatever was there.
  virtual Result<void> saveInstall(Id org_id, const std::string& app_user_id, const std::string& access_token,
                                   const std::string& refresh_token, Millis expires_at, Millis now) = 0;
  virtual Result<std::optional<Organization>> organization(Id org_id) = 0;
  virtual Result<std::optional<Organization>> organizationByLinearId(const std::string& linear_id) = 0;
  // Every organization, with its sealed tokens.
  virtual Result<std::vector<Organization>> organizations() = 0;
  // Replaces the app's sealed tokens after a refresh, only while the app is installed. False
  // when it no longer is (uninstalled meanwhile: the new tokens are dropped).
  virtual Result<bool> saveTokens(Id org_id, const std::string& access_token, const std::string& refresh_token,
                                  Millis expires_at) = 0;
  // The app can no longer act in the workspace (uninstalled, or its authorization refused):
  // not installed, tokens dropped. True when it was installed until now.
  virtual Result<bool> markUninstalled(Id org_id) = 0;
  virtual Result<Person> upsertPerson(Id org_id, const std::string& linear_id, const std::string& name,
                                      const std::string& email, const std::string& url, Millis now) = 0;
  virtual Result<std::optional<Person>> person(Id person_id) = 0;
  // Suspends or restores every person with this e-mail (any case); how many there were.
  virtual Result<int> setSuspended(const std::string& email, bool suspended) = 0;
  // Suspends the organization's person with this Linear id (left the workspace, or was
  // deactivated); how many there were (0 or 1).
  virtual Result<int> suspendLinearUser(Id org_id, const std::string& linear_id) = 0;

  // Device sign-in. Codes are looked up by the hash of the device code or by the user code.
  virtual Result<void> createDeviceCode(const std::string& code_hash, const std::string& user_code, Millis now,
                                        Millis expires_at) = 0;
  virtual Result<std::optional<DeviceCode>> deviceByUserCode(const std::string& user_code) = 0;
  virtual Result<std::optional<DeviceCode>> deviceByHash(const std::string& code_hash) = 0;
  // pending → approved (with the person) or denied, while it has not expired. False when the
  // code was no longer pending.
  virtual Result<bool> decideDevice(const std::string& user_code, Id person_id, bool approve, Millis now) = 0;
  // approved → used, once: the caller that gets true mints the token.
  virtual Result<bool> useDevice(const std::string& code_hash) = 0;

  // Machines.
  virtual Result<Id> createMachine(Id org_id, Id person_id, const std::string& token_hash, Millis now) = 0;
  virtual Result<std::optional<Principal>> authenticate(const std::string& token_hash) = 0;
  // authenticate and eventsAfter in one read, for a poll: the events come only while the
  // machine is live and its person not suspended.
  virtual Result<std::optional<PollRead>> authenticatePoll(const std::string& token_hash, Id after, int limit) = 0;
  // Notes that the machine was seen (and polled); written at most every `coarse` ms.
  virtual Result<void> touchMachine(Id machine_id, Millis now, bool poll, Millis coarse) = 0;
  virtual Result<void> hello(Id machine_id, const std::string& name, const std::string& repo,
                             const std::string& version, const std::string& team_key, Millis now) = 0;
  // Revokes the machine and releases its leases. False when there was no such live machine.
  virtual Result<bool> revokeMachine(Id machine_id, Millis now) = 0;
  // Every machine, or those of one organization (org_id 0: all), with their people.
  virtual Result<std::vector<MachineView>> machines(Id org_id, bool include_revoked) = 0;
  // The machine that gets the next piece of work for `repo`, among the organization's live
  // machines whose last hello named it (in any case); none when no machine builds it. Online
  // first (polled since `online_since`), then the least busy (its running jobs, and one more
  // when it was handed work after its last report, since reports come every few seconds and a
  // burst of work must spread over the machines), then the one handed work longest ago, then
  // the most recent poll. The database chooses: a delegation reads one machine, however many
  // build the repository.
  virtual Result<std::optional<RoutingMachine>> bestMachine(Id org_id, const std::string& repo, Millis online_since) = 0;
  // Bumped by every revocation and suspension, so held polls can check their machine again.
  virtual Result<std::int64_t> authEpoch() = 0;

  // Leases.
  // Grants the ref to the machine when it is free, already the machine's, or held by a machine
  // not seen since `stale_before` (or revoked).
  virtual Result<LeaseClaim> claimLease(Id org_id, const std::string& ref, Id machine_id, Millis now,
                                        Millis stale_before) = 0;
  // bestMachine, then claimLease of `ref` for the machine chosen; nothing claimed when there is
  // none. Then, with an `event`, appendEvent of it for the machine the work goes to: the one
  // chosen when the claim was granted, else the ref's holder. Every delegation does all of it,
  // so where the database allows it is one round trip.
  virtual Result<WorkClaim> claimForWork(Id org_id, const std::string& repo, Millis online_since,
                                         const std::string& ref, Millis now, Millis stale_before,
                                         const WorkEvent* event = nullptr) = 0;
  virtual Result<std::pair<ReleaseOutcome, LeaseView>> releaseLease(Id org_id, const std::string& ref,
                                                                     Id machine_id) = 0;
  // The admin's release: any holder; how many leases went (refs are per organization).
  virtual Result<int> forceRelease(const std::string& ref) = 0;
  virtual Result<std::vector<LeaseView>> leases(Id org_id) = 0;

  // Events.
  // `delivery` names the webhook delivery the event comes from (empty: none). A delivery
  // reaches each machine once: appending its event for a machine again writes nothing and
  // answers 0, so a delivery handled a second time (its first handler died, or failed half-way)
  // skips the machines it already reached. With an `outcome`, the delivery's outcome is recorded
  // together with the event (written or found there already): both or neither.
  virtual Result<Id> appendEvent(Id org_id, Id machine_id, const std::string& kind, const std::string& body,
                                 Millis at, const std::string& delivery = "", const std::string& outcome = "") = 0;
  virtual Result<std::vector<EventRow>> eventsAfter(Id machine_id, Id after, int limit) = 0;
  // The newest `limit` events (of one machine when machine_id is not 0), oldest first.
  virtual Result<std::vector<EventRow>> lastEvents(Id machine_id, int limit) = 0;

  // The repository registry (names compared without regard to case).
  virtual Result<std::optional<Repo>> repo(Id org_id, const std::string& name) = 0;
  virtual Result<std::vector<Repo>> repos(Id org_id) = 0;
  // Creates (with a new secret) or changes the entry; the entry after the change.
  virtual Result<Repo> upsertRepo(Id org_id, const RepoChange& change, const std::string& new_secret, Millis now) = 0;
  // Creates the entry only when the name is unknown; true when it did.
  virtual Result<bool> insertRepoIfMissing(Id org_id, const RepoChange& change, const std::string& new_secret,
                                           Millis now) = 0;

  // A ping from GitHub proved the repository's hook works.
  virtual Result<void> setRepoVerified(Id repo_id) = 0;

  // Status reports: the latest per machine.
  // `running`: how many of the report's jobs are running, which routing weighs.
  virtual Result<void> saveStatus(Id machine_id, const std::string& body, int running, Millis at) = 0;

  // Browser flows.
  virtual Result<void> saveOAuthState(const std::string& state_hash, const OAuthState& st) = 0;
  // Removes and returns the state (each is used once).
  virtual Result<std::optional<OAuthState>> takeOAuthState(const std::string& state_hash) = 0;
  virtual Result<void> saveWebSession(const std::string& id_hash, const WebSession& s) = 0;
  virtual Result<std::optional<WebSession>> webSession(const std::string& id_hash) = 0;

  // Webhook deliveries. Records a delivery not seen before: false when its identity is known
  // (a redelivery, to be answered and otherwise ignored).
  virtual Result<bool> addDelivery(const Delivery& d) = 0;
  // addDelivery for a Linear delivery, which is handled for the workspace it names: that
  // workspace and its repositories (which routing weighs) are read with it, and the agent
  // session it brings (if any) recorded with it when the delivery is new and the workspace
  // known, all in one round trip where the database allows (every Linear webhook pays for it).
  struct LinearAdmission {
    bool added = false;
    std::optional<Organization> org;  // none when the app is not installed in the workspace
    std::vector<Repo> repos;          // the workspace's, as repos() lists them
    // addAgentSession's answer for the session given (its org_id is the workspace's), when it
    // was recorded here.
    std::optional<bool> session_added;
  };
  virtual Result<LinearAdmission> addLinearDelivery(const Delivery& d, const std::string& linear_org_id,
                                                    const AgentSession* session = nullptr) = 0;
  virtual Result<void> setDeliveryOutcome(const std::string& identity, Id org_id, const std::string& outcome) = 0;
  // Forgets a delivery whose handling failed before it changed anything, so a retry is handled.
  virtual Result<void> dropDelivery(const std::string& identity) = 0;
  // A delivery recorded before: its outcome (kDeliveryReceived while its handling has not
  // finished), or none when it is not (or no longer) recorded.
  virtual Result<std::optional<std::string>> deliveryOutcome(const std::string& identity) = 0;
  // Takes over a delivery whose handling began before `abandoned_before` and never finished
  // (its relay died in between): true when the caller is now the one handling it.
  virtual Result<bool> retakeDelivery(const std::string& identity, Millis now, Millis abandoned_before) = 0;
  // The newest `limit` deliveries (of one organization when org_id is not 0), newest first.
  virtual Result<std::vector<Delivery>> deliveries(Id org_id, int limit) = 0;

  // Agent sessions. Records one not seen before: false when it was (it has been routed).
  virtual Result<bool> addAgentSession(const AgentSession& s) = 0;
  virtual Result<std::optional<AgentSession>> agentSession(Id org_id, const std::string& session_id) = 0;
  // Forgets a session whose routing failed, so its webhook's retry routes it.
  virtual Result<void> dropAgentSession(Id org_id, const std::string& session_id) = 0;
  // Whether the session's delegation was written: an event for a machine, or work waiting for
  // its repository's first machine.
  virtual Result<bool> sessionDelegated(Id org_id, const std::string& session_id) = 0;
  // Linear's createdAt of the newest session recorded for the organization; 0 when none.
  virtual Result<Millis> newestAgentSession(Id org_id) = 0;

  // Work waiting for a repository's first machine. False when the ref already waits.
  virtual Result<bool> addWaiting(const WaitingWork& w) = 0;
  // Removes and returns what waits for the repository (name compared without regard to case).
  virtual Result<std::vector<WaitingWork>> takeWaiting(Id org_id, const std::string& repo) = 0;

  // The schema version the database holds (what this relay migrated it to).
  virtual Result<int> schemaVersion() = 0;
  // Gives the organization's repository (name compared without regard to case) a new webhook
  // secret, not verified until GitHub's next ping: the entry after the change; none when the
  // organization has no such repository.
  virtual Result<std::optional<Repo>> rotateRepoSecret(Id org_id, const std::string& name,
                                                       const std::string& new_secret) = 0;
  // Seals every organization's stored tokens anew, in one transaction: `reseal` gets the
  // organization as stored and answers its new sealed access and refresh tokens. Fails, and
  // changes nothing, when `reseal` fails or a token changed meanwhile (a refresh). How many
  // organizations had tokens.
  using Reseal = std::function<Result<std::pair<std::string, std::string>>(const Organization&)>;
  virtual Result<int> resealTokens(const Reseal& reseal) = 0;

  // Drops what has outlived its use: device codes, browser states and sessions past their
  // time, deliveries older than a week, events older than `events_before`.
  virtual Result<void> purge(Millis now, Millis events_before) = 0;
};

// Opens (creating when missing) the SQLite database at path, in write-ahead-log mode, and
// brings its schema up to date. A schema newer than this relay knows is refused.
Result<std::unique_ptr<Store>> openSqlite(const std::string& path);
// Connects to the PostgreSQL database at url (postgres://user:password@host:port/database, or
// any libpq connection string) and brings its schema up to date. Several relays may share it.
Result<std::unique_ptr<Store>> openPostgres(const std::string& url);

}  // namespace kep::relayd::store
