// What Linear and GitHub tell the relay: signed webhooks turned into machines' events, and
// the reconciliation that catches the agent sessions whose webhook never arrived.

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/protocol/json.h"
#include "relay/linear/queries.h"
#include "relay/service/proxy.h"
#include "relay/service/service.h"

namespace kep::relayd::service {

namespace {

using nlohmann::json;

// A signed body older (or newer) than this is refused: a captured delivery cannot be replayed.
constexpr Millis kWebhookWindow = 60 * 1000;
// Linear calls made while a webhook waits for its answer: the whole answer is due within 5 s.
constexpr auto kWebhookBudget = std::chrono::milliseconds(3500);
// A delivery seen before whose handling has not finished: a redelivery waits this long for it
// to finish before asking the sender to send it again.
constexpr auto kDuplicateWait = std::chrono::seconds(2);
// A delivery still unfinished this long after its handling began was abandoned (its relay
// died): handling is bounded well below it.
constexpr Millis kAbandonedMillis = 10 * 1000;
// Reconciliation reads at most this many pages of agent sessions per organization.
constexpr int kReconcilePages = 10;

// Tolerant readers: a member that is missing or of another kind reads as empty.
const json& at(const json& j, std::string_view key) {
  // A static so the reference returned outlives the call: every missing member, and every lookup
  // on something that is not an object, yields a reference to this one null value.
  static const json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}
// Anything but a string reads as empty: for {"id": 5}, str(j, "id") is "", as it is for a missing
// member or a j that is not an object.
std::string str(const json& j, std::string_view key) {
  const json& v = at(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Zero stands for "no time": an empty or unparseable text gives 0. Callers treat 0 as unknown.
// sessionIn then tries the payload's createdAt, and reconcile skips its age test for the node.
Millis parseTime(const std::string& s) {
  auto t = text::parseRFC3339(s);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// Only the kind and the wall-clock time, truncated to milliseconds, are set here; each caller
// fills the issue, text or repositories the event carries.
protocol::Event newEvent(std::string kind) {
  protocol::Event ev;
  ev.Kind = std::move(kind);
  ev.At = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return ev;
}

// The organization's display name, or its url_key when the name is empty.
std::string orgName(const store::Organization& o) { return o.name.empty() ? o.url_key : o.name; }

}  // namespace

// What a delivery came to: a few words for the record and the log, and whether the relay
// failed before doing anything (then the delivery is forgotten and Linear or GitHub may retry).
struct Service::Handled {
  // The converting constructor lets each branch write Handled{"ignored: ..."} or Handled{"failed:
  // ...", true}; acknowledgement fields stay empty unless set afterwards.
  Handled() = default;
  Handled(std::string o, bool f = false) : outcome(std::move(o)), failed(f) {}
  std::string outcome;
  bool failed = false;
  // The relay's own word in an agent session, posted after the webhook is answered.
  std::string ack_session, ack_type, ack_body;
  // The job the session became: its dashboard page is linked from the session.
  std::string job_ref;
  // The outcome is in the store already, written with the delivery's event.
  bool outcome_recorded = false;
};

// Asks Linear about the issue by id when known, else by identifier, and fills only what `known`
// lacks. On any failure it returns `known` with `problem` set rather than an error, so a caller
// can still route with the payload's identifier and team key.
Service::IssueFacts Service::readIssue(const Context& ctx, const store::Organization& org, IssueFacts known) {
  auto issue = tokens_.graphql(ctx, org.id, linear::queries::kIssueForRouting,
                               json{{"id", known.issue_id.empty() ? known.identifier : known.issue_id}});
  if (!issue) {
    known.problem = issue.error().message();
    return known;
  }
  // An answer that is not GraphQL's (a 5xx, a rate limit) says nothing about the issue.
  known.answered = issue->status == 200;
  if (auto problem = issue->problem(); !problem.empty()) {
    known.problem = problem;
    return known;
  }
  const json& i = at(at(issue->body, "data"), "issue");
  // A null issue (one the app cannot see, or an unknown id) is not an object and ends here.
  if (!i.is_object()) {
    known.problem = "Linear has no such issue";
    return known;
  }
  if (known.identifier.empty()) known.identifier = str(i, "identifier");
  if (known.issue_id.empty()) known.issue_id = str(i, "id");
  // The team key from Linear replaces the payload's only when Linear gave one.
  if (std::string key = str(at(i, "team"), "key"); !key.empty()) known.work.team_key = key;
  // Labels are appended to whatever the caller put in known.work.labels; a node without a name
  // adds nothing.
  for (const auto& n : at(at(i, "labels"), "nodes")) {
    if (auto name = str(n, "name"); !name.empty()) known.work.labels.push_back(name);
  }
  return known;
}

// Routes the work through place(), which records the route (and, from a webhook, the delivery's
// outcome) together with the event. A route with a repository but no machine leaves the encoded
// event waiting, so handOutWaiting can deliver it later. `waiting` starts false and is set only
// then.
Result<Service::Delivered> Service::delegate(store::Id org_id, const routing::Work& work, const protocol::Event& ev,
                                             const std::string& delivery, const std::vector<store::Repo>* repos) {
  // From a webhook, what became of the delivery is known with the route: it commits with the event.
  auto placed = place(org_id, ev.Issue, work, repos, &ev, delivery);
  if (!placed) return fail(placed.error());
  Delivered d{placed->route, placed->online, false, placed->outcome};
  // Three cases: resolved (a machine has it); unresolved with a repo such as "acme/app" (queued
  // below, waiting true); unresolved with no repo (neither, and the caller reports route.problem).
  if (!d.route.resolved && !d.route.repo.empty()) {
    // The repository is known but no machine of it ever said hello: the first that does gets it.
    store::WaitingWork w{0, org_id, d.route.repo, ev.Issue, protocol::encode(ev), nowMillis()};
    if (auto added = store_.addWaiting(w); !added) return fail(added.error());
    d.waiting = true;
  }
  return d;
}

// The stored session row is the gate: only the call that records it fresh routes the issue, so a
// redelivered webhook and reconciliation cannot both route one session. A failure after routing
// began drops the row so a retry can route it.
Service::Handled Service::takeSession(const Context& ctx, const store::Organization& org, const SessionIn& in) {
  Handled h;
  if (!in.complete()) {
    h.outcome = "ignored: a session without an issue";
    return h;
  }
  const Millis now = nowMillis();
  // When admitDelivery already wrote the session together with its delivery, its answer is reused
  // instead of writing again.
  auto fresh = in.recorded ? Result<bool>(*in.recorded)
                           : store_.addAgentSession(
                                 store::AgentSession{org.id, in.session_id, in.issue, in.issue_id, in.created_at, now});
  if (!fresh) {
    kep::log::printf("[relay] {}", fresh.error());
    return Handled{"failed: the store is unavailable", true};
  }
  // Not fresh on a retaken delivery: the row may come from the handling that was abandoned.
  if (!*fresh && in.retaken) {
    // The relay that took the session may have died before it wrote the delegation: then the
    // session is routed now. One that was written is not written again.
    auto written = store_.sessionDelegated(org.id, in.session_id);
    if (!written) {
      store::logFailure(written.error(), "reading a session's delegation");
      return Handled{"failed: the store is unavailable", true};
    }
    // The old row is dropped and written anew so that `fresh` turns true and the routing below
    // runs for this call.
    if (!*written) {
      (void)store_.dropAgentSession(org.id, in.session_id);
      fresh = store_.addAgentSession(store::AgentSession{org.id, in.session_id, in.issue, in.issue_id, in.created_at, now});
      if (!fresh) {
        store::logFailure(fresh.error(), "recording an agent session");
        return Handled{"failed: the store is unavailable", true};
      }
    }
  }
  // An existing session, e.g. one whose webhook came twice or that reconciliation reached first,
  // is not routed again.
  if (!*fresh) {
    h.outcome = "ignored: the session was routed before";
    return h;
  }
  // Labels choose the repository (repo/<alias>), and the payload carries none: ask Linear. A
  // Linear that does not answer in time leaves the team's own repository.
  IssueFacts known;
  known.identifier = in.issue;
  known.issue_id = in.issue_id;
  known.work.team_key = in.team_key;
  // A failed read is only logged: f still holds the payload's identifier and team key, so routing
  // falls back to what the team alone decides.
  const IssueFacts f = readIssue(ctx, org, known);
  if (!f.problem.empty()) {
    kep::log::printf("[relay] reading the labels of {}: {}",
                     text::printable(f.identifier.empty() ? f.issue_id : f.identifier), f.problem);
  }
  const std::string& identifier = f.identifier;
  if (identifier.empty()) {
    h.outcome = "ignored: Linear did not say which issue";
    return h;
  }
  // A failure from here on forgets the session again, so the retry of its webhook routes it.
  auto failed = [&](const Error& e) {
    kep::log::printf("[relay] routing {}: {}", text::printable(identifier), e);
    (void)store_.dropAgentSession(org.id, in.session_id);
    return Handled{"failed: the store is unavailable", true};
  };
  protocol::Event ev = newEvent("delegated");
  ev.Issue = identifier;
  ev.IssueID = f.issue_id;
  ev.AgentSessionID = in.session_id;
  auto d = delegate(org.id, f.work, ev, in.delivery, in.repos);
  if (!d) return failed(d.error());
  h.ack_session = in.session_id;
  const routing::Route& r = d->route;
  // A job exists or waits for a machine: acknowledge links the session to its dashboard page.
  if (r.resolved || !r.repo.empty()) h.job_ref = identifier;
  if (r.resolved) {
    h.outcome = delegatedOutcome(identifier, r);
    // place() wrote the delivery's outcome with its event; linearWebhook then does not write it
    // again.
    h.outcome_recorded = !d->outcome.empty();
    // Routed to a machine that is offline: a "thought" tells the session it will start later
    // rather than an error.
    if (!d->online) {
      h.ack_type = "thought";
      h.ack_body = fmt::format("No machine of {} is online; {} starts when one connects.", r.repo, identifier);
    }
    return h;
  }
  if (d->waiting) {
    h.outcome = fmt::format("waiting: no machine of {} yet", r.repo);
    h.ack_type = "thought";
    h.ack_body = fmt::format("No machine of {} is online; {} starts when one connects.", r.repo, identifier);
    return h;
  }
  h.ack_type = "error";
  const std::string team = text::upper(f.work.team_key);
  // Only when the problem is exactly this sentence, for the upper-cased team key (team "eng"
  // compares against "...team ENG yet."), does the session get the hint to run kep init; other
  // problems are passed on as they are.
  if (!team.empty() && r.problem == fmt::format("No repository builds team {} yet.", team)) {
    h.ack_body = fmt::format("No repository builds team {} yet: run `kep init` in the repository that should.", team);
  } else {
    h.ack_body = r.problem;
  }
  h.outcome = "unresolved: " + r.problem;
  return h;
}

// A machine's request to dispatch an issue by reference. Replies: 502 when Linear did not answer,
// 503 when the store failed, otherwise 200 with a Dispatch body whose Status is "dispatched" or
// "unresolved" and whose Message is also logged.
Response Service::dispatchIssue(const store::Principal& p, const std::string& ref) {
  protocol::Dispatch out;
  out.Ref = ref;
  IssueFacts known;
  known.identifier = ref;
  // The Linear read gets at most 30 s and ends early on shutdown; cancel right after it releases
  // the timer before the store work.
  auto [ctx, cancel] = withTimeout(stop_ctx_, std::chrono::seconds(30));
  const IssueFacts f = readIssue(ctx, p.org, known);
  cancel();
  auto say = [&](std::string outcome, std::string sentence) {
    out.Status = std::move(outcome);
    out.Message = std::move(sentence);
    kep::log::printf("[relay] dispatch of {} by machine {}: {}", text::printable(ref), p.machine.id, text::printable(out.Message));
    return jsonResponse(200, protocol::toJSON(out));
  };
  // Not answered (the call failed or Linear's status was not 200) is Linear's fault, hence 502.
  // Answered with a problem, such as GraphQL errors or no such issue, is an ordinary "unresolved"
  // answer.
  if (!f.answered) {
    kep::log::printf("[relay] dispatch of {} by machine {}: {}", text::printable(ref), p.machine.id, f.problem);
    return linearErrorResponse(502, "reading " + ref + " from Linear: " + f.problem);
  }
  if (!f.problem.empty()) {
    return say("unresolved", fmt::format("{}: Linear has no issue {} the kep app can see ({}).", ref, ref, f.problem));
  }
  protocol::Event ev = newEvent("delegated");
  ev.Issue = f.identifier;
  ev.IssueID = f.issue_id;
  // No delivery and no repositories are passed: nothing is recorded as a webhook's outcome.
  auto d = delegate(p.org.id, f.work, ev);
  if (!d) {
    kep::log::printf("[relay] dispatch of {}: {}", text::printable(ref), d.error());
    return errorResponse(503, "the relay's store is unavailable");
  }
  const routing::Route& r = d->route;
  out.Repo = r.repo;
  if (r.resolved) {
    return say("dispatched", fmt::format("{} goes to {} ({}, {}).", f.identifier,
                                         r.machine_name.empty() ? "machine " + std::to_string(r.machine_id) : r.machine_name,
                                         r.repo, r.how));
  }
  if (d->waiting) {
    return say("dispatched", fmt::format("{} goes to {} ({}): it starts when a machine of it connects.", f.identifier,
                                         r.repo, r.how));
  }
  return say("unresolved", fmt::format("{}: {}", f.identifier, r.problem));
}

// Runs after the webhook was answered: up to two tasks on the pool, one linking the session to its
// dashboard page (only with a job_ref) and one posting the relay's activity (only with an
// ack_type). Each has its own 8 s limit that also ends at shutdown; failures are logged and not
// retried.
void Service::acknowledge(store::Id org_id, const Handled& h) {
  if (h.ack_session.empty()) return;
  if (!h.job_ref.empty()) {
    // The lambda captures copies of the session and URL because h belongs to the caller and is
    // gone by the time the task runs.
    pool_.post([this, org_id, session = h.ack_session,
                url = cfg_.public_url + "/dashboard/jobs/" + text::percentEncode(h.job_ref, ":")] {
      auto [ctx, cancel] = withTimeout(stop_ctx_, std::chrono::seconds(8));
      json input = {{"externalUrls", json::array({{{"label", "kep dashboard"}, {"url", url}}})}};
      auto a = tokens_.graphql(ctx, org_id, linear::queries::kSessionLinks, json{{"id", session}, {"input", input}});
      cancel();
      if (!a || !a->problem().empty()) {
        kep::log::printf("[relay] linking session {} to its dashboard page: {}", text::printable(session),
                         a ? a->problem() : a.error().message());
      }
    });
  }
  if (h.ack_type.empty()) return;
  pool_.post([this, org_id, session = h.ack_session, type = h.ack_type, body = h.ack_body] {
    // Linear shows the session as unresponsive after 10 s without an activity.
    auto [ctx, cancel] = withTimeout(stop_ctx_, std::chrono::seconds(8));
    json input = {{"agentSessionId", session}, {"content", {{"type", type}, {"body", body}}}};
    auto a = tokens_.graphql(ctx, org_id, linear::queries::kActivityCreate, json{{"input", input}});
    cancel();
    if (!a || !a->problem().empty()) {
      kep::log::printf("[relay] posting a {} to session {}: {}", type, text::printable(session),
                       a ? a->problem() : a.error().message());
    }
  });
}

// Chooses by the payload's type and action. Each branch returns a Handled whose `failed` means
// nothing was done and the delivery should come again; every Linear call here runs under the
// webhook's budget carried by ctx.
Service::Handled Service::onLinear(const Context& ctx, const store::Organization& org, const json& payload,
                                   const std::string& type, const std::string& action, const std::string& delivery,
                                   const Admitted& admitted) {
  Handled h;
  const Millis now = nowMillis();
  if (type == "OAuthApp") {
    if (action != "revoked") {
      kep::log::printf("[relay] Linear sent OAuthApp action {}, which this relay does not know", text::quote(action));
      return Handled{"ignored: unknown action " + action};
    }
    // Revocation clears the stored install and the token kept in memory, so no later call uses it.
    // A repeated revocation still answers "uninstalled", and only an actual change is logged.
    auto ended = store_.markUninstalled(org.id);
    if (!ended) return Handled{"failed: the store is unavailable", true};
    tokens_.forget(org.id);
    if (*ended) kep::log::printf("[relay] the app was uninstalled from {}", text::printable(orgName(org)));
    return Handled{"uninstalled"};
  }
  if (type == "User") {
    // Someone who left the workspace (removed, or deactivated: `active` false) keeps no access
    // through machines signed in before. Restoring access is the admin's (admin unsuspend).
    const json& data = at(payload, "data");
    // `active` counts only when present and boolean: an update with {"active": false} is a
    // departure, while an update with a missing or non-boolean `active` is ignored.
    const auto active = data.is_object() ? data.find("active") : data.end();
    const bool gone = action == "remove" || (action == "update" && active != data.end() && active->is_boolean() &&
                                              !active->get<bool>());
    if (!gone) return Handled{"ignored: user " + action};
    auto n = store_.suspendLinearUser(org.id, str(data, "id"));
    if (!n) return Handled{"failed: the store is unavailable", true};
    // Zero suspended machines: the person never had a machine signed in, so nothing changed.
    if (*n == 0) return Handled{"ignored: someone who never signed in to kep"};
    kep::log::printf("[relay] {} left {}'s Linear workspace: their machines are suspended",
                     text::printable(str(data, "email").empty() ? str(data, "id") : str(data, "email")),
                     text::printable(orgName(org)));
    return Handled{"suspended the person's machines"};
  }
  if (type == "AgentSessionEvent") {
    const json& s = at(payload, "agentSession");
    // The admission supplies what this delivery learned when it was recorded: whether it was
    // retaken, the organization's repositories and whether the session row was already written.
    if (action == "created") {
      SessionIn in = sessionIn(payload);
      in.retaken = admitted.admission == Admission::Retaken;
      in.delivery = delivery;
      in.repos = &admitted.repos;
      in.recorded = admitted.session_added;
      return takeSession(ctx, org, in);
    }
    // A prompt reaches only a session this relay routed; its issue comes from the stored session,
    // not the payload.
    if (action == "prompted") {
      auto known = store_.agentSession(org.id, str(s, "id"));
      if (!known) return Handled{"failed: the store is unavailable", true};
      if (!*known) return Handled{"ignored: a session the relay never routed"};
      const json& activity = at(payload, "agentActivity");
      protocol::Event ev = newEvent("prompted");
      ev.Issue = (*known)->issue;
      ev.IssueID = (*known)->issue_id;
      ev.AgentSessionID = (*known)->session_id;
      // The activity's text is read from content.body, or from body when that is empty.
      ev.Text = str(at(activity, "content"), "body");
      if (ev.Text.empty()) ev.Text = str(activity, "body");
      ev.Signal = str(activity, "signal");
      return toHolder(org, ev, delivery);
    }
    kep::log::printf("[relay] Linear sent AgentSessionEvent action {}, which this relay does not know", text::quote(action));
    return Handled{"ignored: unknown action " + action};
  }
  if (type == "Comment") {
    if (action != "create") return Handled{"ignored: comment " + action};
    const json& data = at(payload, "data");
    const std::string user = str(data, "userId");
    // Only a person's comment is news for the agent: not the app's own, not an integration's.
    if (user.empty() || user == org.app_user_id || !at(data, "botActor").is_null()) {
      return Handled{"ignored: not a person's comment"};
    }
    std::string identifier = str(at(data, "issue"), "identifier");
    std::string issue_id = str(data, "issueId");
    // A payload without the issue's identifier costs one lookup by issueId; a failed lookup leaves
    // it empty and the comment is ignored without retry.
    if (identifier.empty() && !issue_id.empty()) {
      auto a = tokens_.graphql(ctx, org.id, linear::queries::kIssueForRouting, json{{"id", issue_id}});
      if (a && a->problem().empty()) identifier = str(at(at(a->body, "data"), "issue"), "identifier");
    }
    if (identifier.empty()) return Handled{"ignored: a comment on no issue the relay could read"};
    protocol::Event ev = newEvent("commented");
    ev.Issue = identifier;
    ev.IssueID = issue_id;
    ev.Text = str(data, "body");
    return toHolder(org, ev, delivery);
  }
  if (type == "Project") {
    if (action != "update") return Handled{"ignored: project " + action};
    const json& data = at(payload, "data");
    const json& from = at(payload, "updatedFrom");
    // Only an update whose updatedFrom names statusId or status is a status change; anything else
    // is ignored before any call to Linear.
    if (!from.is_object() || (!from.contains("statusId") && !from.contains("status"))) {
      return Handled{"ignored: the project's status did not change"};
    }
    const std::string project = str(data, "id");
    if (project.empty()) return Handled{"ignored: no project id"};
    // The status's name and the project's teams, which the payload may carry only as ids.
    auto a = tokens_.graphql(ctx, org.id, linear::queries::kProjectForPlanning, json{{"id", project}});
    // Unlike the comment lookup, a failed project read returns failed, so the delivery is dropped
    // and Linear retries it.
    if (!a || !a->problem().empty()) {
      kep::log::printf("[relay] reading project {}: {}", text::printable(project), a ? a->problem() : a.error().message());
      return Handled{"failed: Linear did not answer", true};
    }
    const json& p = at(at(a->body, "data"), "project");
    const std::string status = str(at(p, "status"), "name");
    // The status is compared without case: "Planned" matches a configured "planned".
    if (text::lower(status) != text::lower(cfg_.planned_status)) return Handled{"ignored: status " + status};
    std::vector<std::string> keys;
    for (const auto& n : at(at(p, "teams"), "nodes")) {
      if (auto k = str(n, "key"); !k.empty()) keys.push_back(text::upper(k));
    }
    // Sorted keys make the lead team planProject picks deterministic: the alphabetically first
    // team with a default repository.
    std::sort(keys.begin(), keys.end());
    return planProject(org, project, keys, now, delivery);
  }
  return Handled{"ignored"};
}

// Sends the event to the machine holding the lease on the event's issue, the first lease whose ref
// matches; an issue nobody builds is ignored rather than failed.
Service::Handled Service::toHolder(const store::Organization& org, const protocol::Event& ev,
                                   const std::string& delivery) {
  auto leases = store_.leases(org.id);
  if (!leases) return Handled{"failed: the store is unavailable", true};
  auto it = std::find_if(leases->begin(), leases->end(), [&](const store::LeaseView& l) { return l.ref == ev.Issue; });
  if (it == leases->end()) return Handled{fmt::format("ignored: nobody builds {}", ev.Issue)};
  if (auto id = appendEvent(org.id, it->machine_id, ev, delivery); !id) {
    return Handled{"failed: the store is unavailable", true};
  }
  return Handled{fmt::format("{} to {} for {}", ev.Kind, it->machine_name.empty() ? "a machine" : it->machine_name, ev.Issue)};
}

// Builds one project_planned event listing every repository tied to any of the project's teams,
// then routes it as work "PROJECT:<id>" for the lead team. Example: keys ["DES", "ENG"], repo A
// default_for ["eng"], repo B teams ["des"]: both are listed, ENG leads since DES has no default
// repository.
Service::Handled Service::planProject(const store::Organization& org, const std::string& project,
                                      const std::vector<std::string>& keys, Millis now, const std::string& delivery) {
  auto repos = store_.repos(org.id);
  if (!repos) return Handled{"failed: the store is unavailable", true};
  protocol::Event ev = newEvent("project_planned");
  ev.ProjectID = project;
  std::string lead;
  // Each stored key is upper-cased before comparing; `k` is already upper-case, as onLinear
  // upper-cases the project's team keys.
  auto holds = [](const std::vector<std::string>& v, const std::string& k) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& x) { return text::upper(x) == k; });
  };
  for (const auto& r : *repos) {
    if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return holds(r.teams, k) || holds(r.default_for, k); })) {
      ev.Repos.push_back(protocol::RepoInfo{r.name, r.alias, r.description, r.teams, r.default_for});
    }
  }
  for (const auto& k : keys) {
    if (std::any_of(repos->begin(), repos->end(), [&](const store::Repo& r) { return holds(r.default_for, k); })) {
      lead = k;
      break;
    }
  }
  if (lead.empty()) return Handled{"unresolved: no team of the project has a default repository"};
  const std::string ref = "PROJECT:" + project;
  // The project's work carries the lead team and no labels.
  auto placed = place(org.id, ref, routing::Work{lead, {}});
  if (!placed) return Handled{"failed: the store is unavailable", true};
  const routing::Route& r = placed->route;
  if (r.resolved) {
    if (auto id = appendEvent(org.id, r.machine_id, ev, delivery); !id) {
      return Handled{"failed: the store is unavailable", true};
    }
    return Handled{fmt::format("project_planned to {} ({})", r.machine_name.empty() ? "a machine" : r.machine_name, r.repo)};
  }
  // Same fallback as delegate: a known repository without a machine keeps the event waiting.
  if (!r.repo.empty()) {
    auto added = store_.addWaiting(store::WaitingWork{0, org.id, r.repo, ref, protocol::encode(ev), now});
    if (!added) return Handled{"failed: the store is unavailable", true};
    return Handled{fmt::format("waiting: no machine of {} yet", r.repo)};
  }
  return Handled{"unresolved: " + r.problem};
}

// Reads an agent session from a webhook payload. The issue id prefers agentSession.issueId over
// issue.id, and a missing or unparseable session createdAt falls back to the payload's.
Service::SessionIn Service::sessionIn(const json& payload) {
  const json& s = at(payload, "agentSession");
  const json& issue = at(s, "issue");
  SessionIn in;
  in.session_id = str(s, "id");
  in.issue = str(issue, "identifier");
  in.issue_id = str(s, "issueId").empty() ? str(issue, "id") : str(s, "issueId");
  in.team_key = str(at(issue, "team"), "key");
  in.created_at = parseTime(str(s, "createdAt"));
  if (in.created_at == 0) in.created_at = parseTime(str(payload, "createdAt"));
  return in;
}

// Records the delivery, or decides what a seen one means. Inserted: handled now. Seen with a final
// outcome: a duplicate. Seen but still "received": retaken if its handling began over 10 s ago,
// else polled every 50 ms for up to 2 s and then InFlight. A row gone between insert and read is
// inserted again on the next turn.
Result<Service::Admitted> Service::admitDelivery(const store::Delivery& d, const std::optional<std::string>& linear_org,
                                                 const store::AgentSession* session) {
  // The deadline is fixed once, so all turns together wait about 2 s, at most some 40 polls.
  const auto until = Clock::now() + kDuplicateWait;
  for (;;) {
    Admitted out;
    bool added = false;
    if (linear_org) {
      auto a = store_.addLinearDelivery(d, *linear_org, session);
      if (!a) return fail(a.error());
      added = a->added;
      out.org = std::move(a->org);
      out.repos = std::move(a->repos);
      out.session_added = a->session_added;
    } else {
      auto a = store_.addDelivery(d);
      if (!a) return fail(a.error());
      added = *a;
    }
    if (added) return out;
    auto outcome = store_.deliveryOutcome(d.identity);
    if (!outcome) return fail(outcome.error());
    // Forgotten in between (its handling failed): recorded again on the next turn.
    if (*outcome && **outcome != store::kDeliveryReceived) return Admitted{Admission::Duplicate, {}, {}, {}};
    if (*outcome) {
      const Millis now = nowMillis();
      // The cutoff is now minus 10 000 ms: a delivery whose handling began at now-12 000 is taken
      // over, one begun at now-3 000 is left to finish.
      auto retaken = store_.retakeDelivery(d.identity, now, now - kAbandonedMillis);
      if (!retaken) return fail(retaken.error());
      if (*retaken) {
        out.admission = Admission::Retaken;
        return out;
      }
    }
    if (Clock::now() >= until) return Admitted{Admission::InFlight, {}, {}, {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The answer to a delivery this relay does not handle now, if it is one.
std::optional<Response> Service::answerSeenBefore(std::string_view source, const std::string& what, Admission a) {
  // Duplicate answers 200 with duplicate:true; InFlight answers 503 so the sender retries; Retaken
  // and Handle return nothing, and the caller handles the delivery itself.
  switch (a) {
    case Admission::Duplicate:
      kep::log::printf("[webhook] {} {}: a delivery seen before, answered again", source, what);
      metrics_.webhook(source, "duplicate");
      return jsonResponse(200, {{"ok", true}, {"duplicate", true}});
    case Admission::InFlight:
      // Not "done": the relay handling it may yet die, and then only a redelivery brings it.
      kep::log::printf("[webhook] {} {}: a delivery still being handled, to be sent again", source, what);
      metrics_.webhook(source, "duplicate");
      return errorResponse(503, "this delivery is still being handled; send it again");
    case Admission::Retaken:
      kep::log::printf("[webhook] {} {}: a delivery whose handling never finished, handled now", source, what);
      return std::nullopt;
    case Admission::Handle: return std::nullopt;
  }
  return std::nullopt;
}

// Order matters: signature over the raw bytes, then JSON, then the timestamp window, then
// admission, and only then handling. Any refusal answers before the store is touched.
void Service::linearWebhook(Request& req, Responder& reply) {
  auto refuse = [&](int status, std::string_view why) {
    kep::log::printf("[webhook] linear from {}: refused: {}", req.remote, why);
    metrics_.webhook("linear", "refused");
    reply(errorResponse(status, why));
  };
  // The signature first, over the bytes as they came, before anything reads them.
  const std::string_view sig = req.header("Linear-Signature");
  if (sig.empty()) return refuse(401, "no Linear-Signature");
  // With no secret configured every delivery is refused; the comparison takes constant time over
  // the hex HMAC of the body.
  if (cfg_.linear_webhook_secret.empty() ||
      !crypto::constantTimeEqual(sig, crypto::hmacSha256Hex(cfg_.linear_webhook_secret, req.body))) {
    return refuse(401, "the signature does not match");
  }
  auto parsed = protocol::parseJSON(req.body);
  if (!parsed || !parsed->is_object()) return refuse(400, "the body is not a JSON object");
  const json payload = std::move(*parsed);
  const Millis now = nowMillis();
  const json& ts = at(payload, "webhookTimestamp");
  if (!ts.is_number()) return refuse(400, "no webhookTimestamp");
  const double stamp = ts.get<double>();
  // A ±60 s window around now: with now = 1 000 000 ms, a stamp of 930 000 or 1 070 000 is
  // refused.
  if (stamp < static_cast<double>(now - kWebhookWindow) || stamp > static_cast<double>(now + kWebhookWindow)) {
    return refuse(400, "webhookTimestamp is more than 60 s from now");
  }
  const std::string type = str(payload, "type"), action = str(payload, "action");
  // A redelivery keeps the delivery's header (when Linear sends one) and its contents, though
  // maybe not its timestamp: the identity leaves the timestamp out.
  std::string identity;
  // The delivery header, if present and at most 200 characters, is the identity. Otherwise a hash
  // of type, action, entity, createdAt and organizationId; an agent-session event's entity is
  // "<session id>/<activity id>", and when nothing identifies it (empty or "/") the hash of the
  // whole body is used.
  if (auto d = req.header("Linear-Delivery"); !d.empty() && d.size() <= 200) {
    identity = "linear:" + std::string(d);
  } else {
    const json& s = at(payload, "agentSession");
    std::string entity = type == "AgentSessionEvent" ? str(s, "id") + "/" + str(at(payload, "agentActivity"), "id")
                                                     : str(at(payload, "data"), "id");
    if (entity.empty() || entity == "/") entity = crypto::sha256Hex(req.body);
    identity = "linear:" + crypto::sha256Hex(type + "\n" + action + "\n" + entity + "\n" + str(payload, "createdAt") +
                                             "\n" + str(payload, "organizationId"));
  }
  // Type and action are clipped to 100 characters for the stored record.
  store::Delivery d{identity, "linear", type.substr(0, 100), action.substr(0, 100), store::kDeliveryReceived, 0, now};
  const std::string what = text::printable(type) + " " + text::printable(action);
  // A delegation's session is recorded with its delivery: one round trip fewer for each.
  std::optional<store::AgentSession> session;
  if (type == "AgentSessionEvent" && action == "created") {
    if (const SessionIn in = sessionIn(payload); in.complete()) {
      session = store::AgentSession{0, in.session_id, in.issue, in.issue_id, in.created_at, now};
    }
  }
  // The organization id is always passed (possibly empty), so Linear deliveries go through
  // addLinearDelivery, which also returns the installed organization and its repositories.
  auto admitted = admitDelivery(d, str(payload, "organizationId"), session ? &*session : nullptr);
  if (!admitted) {
    store::logFailure(admitted.error(), "recording a delivery");
    return reply(errorResponse(503, "the relay's store is unavailable"));
  }
  if (auto early = answerSeenBefore("linear", what, admitted->admission)) return reply(std::move(*early));
  Handled h;
  store::Id org_id = 0;
  // No installed organization: the delivery is answered and recorded with org_id 0, without
  // handling.
  if (!admitted->org) {
    h = Handled{"ignored: a workspace the app is not installed in"};
  } else {
    org_id = admitted->org->id;
    // 3.5 s for Linear calls keeps the whole answer within Linear's 5 s.
    auto [ctx, cancel] = withTimeout(stop_ctx_, kWebhookBudget);
    h = onLinear(ctx, *admitted->org, payload, type, action, identity, *admitted);
    cancel();
  }
  kep::log::printf("[webhook] linear {}: {}", what, h.outcome);
  metrics_.webhook("linear", h.outcome);
  // A failed handling drops the delivery so the redelivery is admitted as new, and 503 asks for
  // it.
  if (h.failed) {
    (void)store_.dropDelivery(identity);
    return reply(errorResponse(503, "the relay could not handle this delivery now; send it again"));
  }
  if (!h.outcome_recorded) {
    if (auto r = store_.setDeliveryOutcome(identity, org_id, h.outcome); !r) kep::log::printf("[relay] {}", r.error());
  }
  // Answered before acknowledge so the posts to Linear do not delay the webhook's reply.
  reply(jsonResponse(200, {{"ok", true}}));
  acknowledge(org_id, h);
}

// Finds the registered repositories by name, case-insensitively across every organization, and
// lets the signature pick among them. Only ping (marks the repository verified) and a merged pull
// request (sent to every machine of its organization) do anything; every other event is recorded
// as ignored.
void Service::githubWebhook(Request& req, Responder& reply, const std::string& owner, const std::string& name) {
  const std::string full = owner + "/" + name;
  auto refuse = [&](int status, std::string_view why) {
    kep::log::printf("[webhook] github {} from {}: refused: {}", text::printable(full), req.remote, why);
    metrics_.webhook("github", "refused");
    reply(errorResponse(status, why));
  };
  auto all = store_.repos(0);
  if (!all) return reply(errorResponse(503, "the relay's store is unavailable"));
  std::vector<store::Repo> named;
  for (auto& r : *all) {
    if (text::lower(r.name) == text::lower(full)) named.push_back(std::move(r));
  }
  if (named.empty()) return refuse(404, "no repository of that name is registered on this relay");
  // The same repository may be registered by several organizations, each with its own secret:
  // the signature says whose hook this is.
  const std::string_view sig = req.header("X-Hub-Signature-256");
  const store::Repo* repo = nullptr;
  // Each candidate's secret is tried in turn; if several match, the last one in the list is used.
  for (const auto& r : named) {
    if (!sig.empty() && crypto::constantTimeEqual(sig, "sha256=" + crypto::hmacSha256Hex(r.secret, req.body))) repo = &r;
  }
  if (repo == nullptr) return refuse(401, sig.empty() ? "no X-Hub-Signature-256" : "the signature does not match");
  std::string body = req.body;
  // A form-encoded delivery carries the JSON in its "payload" field; the signature was checked
  // over the raw form body before this.
  if (text::startsWith(text::lower(req.header("Content-Type")), "application/x-www-form-urlencoded")) {
    body.clear();
    for (auto& [k, v] : server::parseForm(req.body)) {
      if (k == "payload") body = std::move(v);
    }
  }
  auto parsed = protocol::parseJSON(body);
  if (!parsed || !parsed->is_object()) return refuse(400, "the payload is not a JSON object");
  const json payload = std::move(*parsed);
  const std::string event = std::string(req.header("X-GitHub-Event")).substr(0, 100);
  const std::string action = str(payload, "action").substr(0, 100);
  std::string delivery = std::string(req.header("X-GitHub-Delivery"));
  // The delivery header, if present and at most 200 characters, is the identity; otherwise the
  // hash of the raw body.
  const std::string identity =
      "github:" + (delivery.empty() || delivery.size() > 200 ? "sha256:" + crypto::sha256Hex(req.body) : delivery);
  const Millis now = nowMillis();
  const std::string what = text::printable(full) + " " + text::printable(event) + (action.empty() ? "" : " " + text::printable(action));
  auto admitted = admitDelivery(store::Delivery{identity, "github", event, action, store::kDeliveryReceived, repo->org_id, now});
  if (!admitted) {
    store::logFailure(admitted.error(), "recording a delivery");
    return reply(errorResponse(503, "the relay's store is unavailable"));
  }
  if (auto early = answerSeenBefore("github", what, admitted->admission)) return reply(std::move(*early));
  Handled h;
  if (event == "ping") {
    if (auto r = store_.setRepoVerified(repo->id); !r) h = Handled{"failed: the store is unavailable", true};
    else h = Handled{"verified " + repo->name};
  } else if (event == "pull_request" && action == "closed" && at(at(payload, "pull_request"), "merged") == true) {
    protocol::Event ev = newEvent("merged");
    ev.Branch = str(at(at(payload, "pull_request"), "head"), "ref");
    ev.Repo = str(at(payload, "repository"), "full_name");
    if (ev.Repo.empty()) ev.Repo = repo->name;
    auto sent = toEveryMachine(repo->org_id, ev, identity);
    if (!sent) {
      h = Handled{"failed: the store is unavailable", true};
    } else {
      // The count reads naturally: "merged feat/x to 1 machine", "to 3 machines".
      h = Handled{fmt::format("merged {} to {} machine{}", ev.Branch, *sent, *sent == 1 ? "" : "s")};
    }
  } else {
    h = Handled{"ignored"};
  }
  kep::log::printf("[webhook] github {}: {}", what, h.outcome);
  metrics_.webhook("github", h.outcome);
  if (h.failed) {
    (void)store_.dropDelivery(identity);
    return reply(errorResponse(503, "the relay could not handle this delivery now; send it again"));
  }
  if (auto r = store_.setDeliveryOutcome(identity, repo->org_id, h.outcome); !r) kep::log::printf("[relay] {}", r.error());
  reply(jsonResponse(200, {{"ok", true}}));
}

// Appends the event for every machine the store lists for the organization and continues past a
// failed one so the rest still get it. Any failure makes the whole call fail, so the webhook's
// delivery is dropped and sent again.
Result<int> Service::toEveryMachine(store::Id org_id, const protocol::Event& ev, const std::string& delivery) {
  auto machines = store_.machines(org_id, false);
  if (!machines) return fail(machines.error());
  int sent = 0;
  std::optional<Error> missed;
  for (const auto& mv : *machines) {
    if (auto id = appendEvent(org_id, mv.machine.id, ev, delivery)) {
      ++sent;
    } else {
      kep::log::printf("[relay] machine {} missed a {} event: {}", mv.machine.id, ev.Kind, id.error());
      missed = id.error();
    }
  }
  if (missed) return fail(*missed);
  return sent;
}

// Takes all work waiting for the repository. Each event goes to the given machine unless another
// machine already holds that work's lease, in which case it goes to the holder. An undecodable
// body or a failed append is skipped after logging, and is not put back.
void Service::handOutWaiting(store::Id org_id, store::Id machine_id, const std::string& repo) {
  auto waiting = store_.takeWaiting(org_id, repo);
  if (!waiting) {
    kep::log::printf("[relay] {}", waiting.error());
    return;
  }
  const Millis now = nowMillis();
  const Millis ttl = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.lease_ttl).count();
  for (const auto& w : *waiting) {
    auto ev = protocol::decode<protocol::Event>(w.body);
    if (!ev) continue;
    store::Id to = machine_id;
    // Leases not renewed within lease_ttl count as expired: with a 60 s ttl, a lease last seen 70
    // s ago can be claimed. A failed claim leaves the event going to machine_id.
    if (auto c = store_.claimLease(org_id, w.ref, machine_id, now, now - ttl); c && !c->granted) to = c->lease.machine_id;
    if (auto id = appendEvent(org_id, to, *ev); !id) {
      kep::log::printf("[relay] {}", id.error());
      continue;
    }
    kep::log::printf("[relay] {} waited for a machine of {}: handed to machine {}", text::printable(w.ref),
                     text::printable(repo), to);
  }
}

// The exchange keeps two runs from overlapping: a second caller returns at once while one is
// running. Shutdown stops it between organizations.
void Service::reconcileAll() {
  if (reconciling_.exchange(true)) return;
  auto orgs = store_.organizations();
  if (orgs) {
    for (const auto& o : *orgs) {
      if (!o.installed || stopping_) continue;
      reconcile(o);
    }
  } else {
    kep::log::printf("[relay] reconciling: {}", orgs.error());
  }
  reconciling_ = false;
}

// Catches sessions Linear created whose webhook never arrived. The newest recorded session time is
// the marker (0 when none). Up to 10 pages are read within 60 s, each pending, unknown session is
// taken as if its webhook had come, and acknowledged.
void Service::reconcile(const store::Organization& org) {
  auto newest = store_.newestAgentSession(org.id);
  if (!newest) return;
  auto [ctx, cancel] = withTimeout(stop_ctx_, std::chrono::seconds(60));
  json after = nullptr;
  int routed = 0;
  for (int page = 0; page < kReconcilePages && !ctx.done(); ++page) {
    auto a = tokens_.graphql(ctx, org.id, linear::queries::kAgentSessions, json{{"after", after}});
    if (!a || !a->problem().empty()) {
      kep::log::printf("[relay] reconciling {}: {}", text::printable(orgName(org)), a ? a->problem() : a.error().message());
      break;
    }
    const json& conn = at(at(a->body, "data"), "agentSessions");
    // Linear lists by createdAt; which way round is not documented, so the page says: newest
    // first, a session older than the last one taken in means the rest were seen already;
    // oldest first, the new ones are still to come.
    bool older = false;
    Millis first = 0, last = 0;
    for (const auto& s : at(conn, "nodes")) {
      const Millis created = parseTime(str(s, "createdAt"));
      if (first == 0) first = created;
      last = created;
      // Sessions created before the marker were seen already; they are skipped and noted for the
      // stop test below.
      if (*newest != 0 && created != 0 && created < *newest) {
        older = true;
        continue;
      }
      if (str(s, "status") != "pending") continue;
      const json& issue = at(s, "issue");
      SessionIn in;
      in.session_id = str(s, "id");
      in.issue = str(issue, "identifier");
      in.issue_id = str(issue, "id");
      in.team_key = str(at(issue, "team"), "key");
      in.created_at = created;
      auto known = store_.agentSession(org.id, in.session_id);
      // Skipped when the session is known, and also when the store cannot say; a later run sees it
      // again.
      if (!known || *known) continue;
      // Each session gets its own 3.5 s for Linear, never beyond what remains of the 60 s.
      auto [budget, done] = withTimeout(ctx, kWebhookBudget);
      Handled h = takeSession(budget, org, in);
      done();
      kep::log::printf("[relay] reconciling {}: session {} ({}): {}", text::printable(orgName(org)),
                       text::printable(in.session_id), text::printable(in.issue), h.outcome);
      // Ignored sessions are not counted; routed and failed ones are. A failed one has no session
      // to acknowledge, so acknowledge does nothing for it.
      if (!h.failed && text::startsWith(h.outcome, "ignored")) continue;
      ++routed;
      acknowledge(org.id, h);
    }
    // The page's order from its ends: first 5000, last 3000 gives newest first. A page of one
    // node, or of equal times, counts as newest first too.
    const bool newest_first = first >= last;
    const json& info = at(conn, "pageInfo");
    // Without a marker (the relay's first start) one page is enough: older sessions are history.
    if ((older && newest_first) || *newest == 0 || at(info, "hasNextPage") != true || str(info, "endCursor").empty()) break;
    after = str(info, "endCursor");
  }
  cancel();
  if (routed > 0) kep::log::printf("[relay] reconciled {}: {} session(s) whose webhook never came", text::printable(orgName(org)), routed);
}

}  // namespace kep::relayd::service
