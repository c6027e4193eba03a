#pragma once

// The relay's behaviour: every route, between the server (requests in, responses out) and the
// store. Handlers run on the worker pool, never on the server's event loop.

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kep/base/http.h"
#include "kep/protocol/records.h"
#include "relay/config/settings.h"
#include "relay/linear/oauth.h"
#include "relay/server/http.h"
#include "relay/server/pool.h"
#include "relay/service/hub.h"
#include "relay/service/limiter.h"
#include "relay/service/metrics.h"
#include "relay/service/routing.h"
#include "relay/service/tokens.h"
#include "relay/store/crypto.h"
#include "relay/store/store.h"

namespace kep::relayd::service {

using server::Request;
using server::Responder;
using server::Response;
using store::Id;
using store::Millis;

Millis nowMillis();

// The jobs a status report says are running.
int runningJobs(const protocol::Status& st);

// Where a piece of work went: the route, and whether the chosen machine holds its lease.
struct Placement {
  routing::Route route;
  bool leased = false;
  bool online = false;  // the chosen machine polled lately
  // With an event to place: its id once the route is resolved, 0 when its delivery had reached
  // the machine before; and, with a delivery, what the delivery came to (recorded with it).
  Id event_id = 0;
  std::string outcome;
};

// What a delegation's webhook delivery came to.
std::string delegatedOutcome(const std::string& identifier, const routing::Route& r);

class LinearProxy;

// A machine signed in: its token (shown once, only its hash is kept) and who it is.
struct MachineSignIn {
  std::string token;
  Id machine_id = 0;
  protocol::Me me;
};

class Service {
 public:
  Service(const config::Config& cfg, store::Store& store, crypto::Sealer sealer, server::WorkerPool& pool);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The server's handler: hands the request to the worker pool.
  void handle(Request req, Responder reply);
  // Answers every held poll (empty) and every later one at once: the relay is stopping.
  void shutdown();
  // Requests for paths the relay does not own go here (see Embedding in app.h). Set before
  // the server starts serving.
  void setFallback(server::Handler fallback) { fallback_ = std::move(fallback); }
  // Asked, with the user code, each time a machine polls for a sign-in still pending; true
  // when the embedding program decided it meanwhile (see Embedding in app.h).
  void setDevicePolled(std::function<bool(const std::string&)> f) { device_polled_ = std::move(f); }
  // Asked first with every request; an answer it gives replaces the relay's own.
  void setIntercept(std::function<std::optional<Response>(const Request&)> f) { intercept_ = std::move(f); }

  // Signs a new machine in for the person: what an approved device code hands out.
  Result<MachineSignIn> signInMachine(Id person_id, Millis now);

  // Appends an event to one machine's stream (the store's notifier wakes its held polls). An
  // event of a webhook `delivery` reaches each machine once, however often the delivery is
  // handled: 0 when it reached this machine before.
  Result<Id> appendEvent(Id org_id, Id machine_id, const protocol::Event& ev, const std::string& delivery = "",
                         const std::string& outcome = "");
  // After an event was appended (id 0: its delivery had reached the machine before): counted,
  // or said in the log.
  Id appended(Id machine_id, const std::string& kind, Id id);
  // Routes work of the organization to a machine and gives it the lease of `ref`. When the
  // ref is already leased to a live machine, that machine keeps the work.
  // repos: the organization's repositories, when the caller has just read them.
  // ev: the work's event, appended for the machine the work goes to together with the claim
  // (where the store can), from `delivery` with its outcome when one is given.
  Result<Placement> place(Id org_id, const std::string& ref, const routing::Work& work,
                          const std::vector<store::Repo>* repos = nullptr, const protocol::Event* ev = nullptr,
                          const std::string& delivery = "");
  // Appends the event to every live machine of the organization (a merge concerns them all);
  // how many got it. Fails when one could not get it, after trying the rest: the delivery is
  // then refused, and when sent again reaches only the machines it missed.
  Result<int> toEveryMachine(Id org_id, const protocol::Event& ev, const std::string& delivery = "");
  // Who the machine is, as /v1/me answers.
  Result<protocol::Me> meOf(const store::Principal& p);
  // Registers a repository of the organization as POST /v1/repos does (with only its name,
  // looks it up instead, unless always_register): status 200 with the entry, else the
  // status and the sentence to answer with.
  struct Registered {
    int status = 200;
    std::string problem;
    store::Repo repo;
  };
  Registered registerRepository(Id org_id, const protocol::RepoRegistration& reg, bool always_register);
  // The registration as machines read it: the entry and the webhook GitHub posts to.
  protocol::RepoHook hookOf(const store::Repo& repo) const;

  // Checks the app's recent agent sessions of every installed organization against what was
  // routed, and routes what a lost webhook left behind. On start and every reconcile_every.
  void reconcileAll();

  PollHub& hub() { return hub_; }
  Metrics& metrics() { return metrics_; }
  AppTokens& tokens() { return tokens_; }
  store::Store& store() { return store_; }

 private:
  struct Auth;
  struct Poll;
  struct Handled;
  // A delegation's agent session, from its webhook or from the reconciliation.
  struct SessionIn {
    std::string session_id, issue, issue_id, team_key;
    Millis created_at = 0;
    bool retaken = false;  // its delivery's first handler died: the session may be half taken
    std::string delivery;  // the webhook delivery (none from the reconciliation)
    // The organization's repositories when read with the delivery; else routing reads them.
    const std::vector<store::Repo>* repos = nullptr;
    // Whether the session was new, when it was recorded with its delivery.
    std::optional<bool> recorded;
    // An agent session names its issue: one that does not is not taken.
    bool complete() const { return !session_id.empty() && !(issue_id.empty() && issue.empty()); }
  };
  // The session a created AgentSessionEvent brings.
  static SessionIn sessionIn(const nlohmann::json& payload);
  // What becomes of a webhook delivery (admitDelivery).
  enum class Admission { Handle, Retaken, Duplicate, InFlight };
  struct Admitted {
    Admission admission = Admission::Handle;
    // A Linear delivery's workspace and its repositories, read in the same round trip (see
    // addLinearDelivery).
    std::optional<store::Organization> org;
    std::vector<store::Repo> repos;
    std::optional<bool> session_added;  // see LinearAdmission
  };
  // linear_org: the workspace a Linear delivery names; none for GitHub's.
  // session: the agent session a Linear delivery brings, recorded with it when it is new.
  Result<Admitted> admitDelivery(const store::Delivery& d, const std::optional<std::string>& linear_org = std::nullopt,
                                 const store::AgentSession* session = nullptr);
  std::optional<Response> answerSeenBefore(std::string_view source, const std::string& what, Admission a);

  // Webhooks (webhooks.cpp).
  void linearWebhook(Request& req, Responder& reply);
  void githubWebhook(Request& req, Responder& reply, const std::string& owner, const std::string& name);
  Handled onLinear(const Context& ctx, const store::Organization& org, const nlohmann::json& payload,
                   const std::string& type, const std::string& action, const std::string& delivery,
                   const Admitted& admitted);
  Handled takeSession(const Context& ctx, const store::Organization& org, const SessionIn& in);
  Handled toHolder(const store::Organization& org, const protocol::Event& ev, const std::string& delivery);
  Handled planProject(const store::Organization& org, const std::string& project, const std::vector<std::string>& keys,
                      Millis now, const std::string& delivery);
  void acknowledge(store::Id org_id, const Handled& h);
  // An issue as routing reads it: what is known before, completed from Linear (team, labels).
  struct IssueFacts {
    std::string identifier, issue_id;
    routing::Work work;
    bool answered = false;  // Linear answered the question (with the issue or without)
    std::string problem;    // why Linear did not tell, when it did not
  };
  IssueFacts readIssue(const Context& ctx, const store::Organization& org, IssueFacts known);
  // A delegation (for the issue of ev) given to the machine routing chooses, or kept for the
  // first machine of its repository.
  struct Delivered {
    routing::Route route;
    bool online = false;
    bool waiting = false;
    // The delivery's outcome, recorded with its event (a delegation from a webhook); empty when
    // the caller records what became of the delivery.
    std::string outcome;
  };
  Result<Delivered> delegate(store::Id org_id, const routing::Work& work, const protocol::Event& ev,
                             const std::string& delivery = "", const std::vector<store::Repo>* repos = nullptr);
  void reconcile(const store::Organization& org);
  // Gives what waited for the repository's first machine to this one.
  void handOutWaiting(store::Id org_id, store::Id machine_id, const std::string& repo);

  void dispatch(Request& req, Responder& reply);
  void v1(Request& req, Responder& reply, const std::vector<std::string>& seg);
  // With `read`, a poll's first look for events (after `read_after`) comes with the sign-in.
  std::optional<store::Principal> authenticate(const Request& req, Responder& reply, store::Id read_after = 0,
                                               std::vector<store::EventRow>* read = nullptr);

  // Machines.
  Response deviceStart();
  Response deviceToken(const Request& req);
  Response answerDevice(const std::string& hash, const store::DeviceCode& d, Millis now);
  Response me(const store::Principal& p);
  Response hello(const Request& req, store::Principal& p);
  Response logout(const store::Principal& p);
  // The poll's `after`: 0 when absent, nothing when it is not a whole number.
  static std::optional<store::Id> pollCursor(const Request& req);
  // A new poll, with what the sign-in read for it; `seen` is the hub's mark from before that read.
  void events(const Request& req, const store::Principal& p, Responder reply, std::uint64_t seen,
              std::vector<store::EventRow> rows);
  // A woken poll looks again, and checks its token again: the machine may have been revoked
  // or its person suspended meanwhile.
  void pollOnce(const std::shared_ptr<Poll>& poll);
  // Answers with the events, or parks the poll until news or its deadline.
  void settle(const std::shared_ptr<Poll>& poll, std::uint64_t seen, const std::vector<store::EventRow>& rows);
  Response claim(const store::Principal& p, const std::string& ref);
  Response release(const store::Principal& p, const std::string& ref);
  Response listRepos(const store::Principal& p);
  Response registerRepo(const Request& req, const store::Principal& p);
  Response status(const Request& req, const store::Principal& p);
  Response dispatchIssue(const store::Principal& p, const std::string& ref);
  Response setupTeams(const Request& req, const store::Principal& p);

  // Browsers.
  Response devicePage(const Request& req);
  Response deviceDecide(const Request& req);
  Response install(const Request& req);
  Response callback(const Request& req);
  Response startOAuth(const Request& req, const std::string& purpose, const std::string& user_code);
  std::optional<store::Person> browserPerson(const Request& req, std::string* session_id);
  Response page(int status, std::string html);
  std::string cookie(std::string_view name, std::string_view value, int max_age_seconds) const;

  // The dashboard and /metrics (dashboard.cpp).
  Response dashboard(const Request& req, const std::optional<std::string>& job_ref);
  Response metricsPage(const Request& req);

  void checkAuthEpoch();

  const config::Config& cfg_;
  store::Store& store_;
  crypto::Sealer sealer_;
  server::WorkerPool& pool_;
  http::Client linear_http_;
  linear::App app_;
  Metrics metrics_;
  std::vector<config::AddressRange> metrics_allow_;
  AppTokens tokens_;
  // Ends every outside call in progress when the relay stops.
  Context stop_ctx_ = Context::background();
  CancelFunc stop_;
  std::atomic<int> reconcile_ticks_{0};
  std::atomic<bool> reconciling_{false};
  PollHub hub_;
  FailureLimiter code_guesses_;
  // Sign-ins started per address: each makes a device code row that lives its full time.
  FailureLimiter device_starts_{30, std::chrono::minutes(1)};
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> auth_epoch_{-1};
  std::atomic<int> ticks_{0};
  std::uint64_t subscription_ = 0;
  server::Handler fallback_;
  std::function<bool(const std::string&)> device_polled_;
  std::function<std::optional<Response>(const Request&)> intercept_;
  // Last: destroyed first, waiting for the proxied calls that use the members above.
  std::unique_ptr<LinearProxy> proxy_;
};

// A JSON answer; an error answer {"error": message}.
Response jsonResponse(int status, const nlohmann::ordered_json& body);
Response errorResponse(int status, std::string_view message);

}  // namespace kep::relayd::service
