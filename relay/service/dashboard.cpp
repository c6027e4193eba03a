// What people and operators look at: the dashboard of an organization (signed in with Linear,
// as on the device page) and /metrics (from the allowed addresses only).

#include <algorithm>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/protocol/json.h"
#include "relay/service/service.h"
#include "relay/web/dashboard.h"
#include "relay/web/pages.h"

namespace kep::relayd::service {
namespace {

constexpr int kDeliveriesShown = 50;

// The addresses a request names as its client when it came through proxies: each must be
// allowed too, so a proxy on an allowed address does not open /metrics to the world.
std::vector<std::string> forwardedFor(const Request& req) {
  std::vector<std::string> out;
  auto clean = [](std::string_view a) {
    a = text::trim(a);
    if (a.size() >= 2 && a.front() == '"' && a.back() == '"') a = a.substr(1, a.size() - 2);
    if (!a.empty() && a.front() == '[') {
      auto close = a.find(']');
      return std::string(a.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    // "1.2.3.4:5678": an IPv4 address with a port (IPv6 ones come in brackets).
    if (std::count(a.begin(), a.end(), ':') == 1) a = a.substr(0, a.find(':'));
    return std::string(a);
  };
  for (const auto& h : req.headers) {
    const std::string name = text::lower(h.name);
    if (name == "x-forwarded-for" || name == "x-real-ip") {
      for (const auto& part : text::split(h.value, ",")) out.push_back(clean(part));
    } else if (name == "forwarded") {
      for (const auto& element : text::split(h.value, ",")) {
        for (const auto& pair : text::split(element, ";")) {
          std::string_view p = text::trim(pair);
          if (text::startsWith(text::lower(p), "for=")) out.push_back(clean(p.substr(4)));
        }
      }
    }
  }
  return out;
}

Millis millisOf(protocol::Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

}  // namespace

Response Service::metricsPage(const Request& req) {
  bool allowed = config::inRanges(metrics_allow_, req.remote);
  for (const auto& a : forwardedFor(req)) allowed = allowed && config::inRanges(metrics_allow_, a);
  if (!allowed) {
    kep::log::printf("[relay] refused /metrics to {} (not in KEP_RELAY_METRICS_ALLOW)", req.remote);
    return Response::text(403, "forbidden: this address may not read the metrics\n");
  }
  Gauges g;
  g.held_polls = hub_.parked();
  if (auto l = store_.leases(0)) g.leases = static_cast<std::int64_t>(l->size());
  if (auto m = store_.machines(0, false)) {
    const Millis now = nowMillis();
    g.machines_online = std::count_if(m->begin(), m->end(), [&](const store::MachineView& mv) {
      return now - mv.machine.last_poll <= routing::kOnlineMillis;
    });
  }
  Response r = Response::text(200, metrics_.render(g), "text/plain; version=0.0.4; charset=utf-8");
  r.with("Cache-Control", "no-store");
  return r;
}

Response Service::dashboard(const Request& req, const std::optional<std::string>& job_ref) {
  auto person = browserPerson(req, nullptr);
  if (!person) {
    // Back to the page asked for once Linear says who this is.
    return startOAuth(req, "dashboard", job_ref ? "/dashboard/jobs/" + text::percentEncode(*job_ref, ":") : "/dashboard");
  }
  auto unavailable = [&] { return page(503, web::message("Try again", "The relay cannot reach its store right now.")); };
  if (person->suspended) {
    return page(403, web::message("Access suspended", "Your kep access is suspended: ask an admin of the relay."));
  }
  auto org = store_.organization(person->org_id);
  if (!org || !*org) return unavailable();
  const store::Organization& o = **org;
  // A workspace that never installed the app is not one this relay serves.
  if (!o.installed && o.installed_at == 0) {
    return page(403, web::message("Not a workspace of this relay",
                                  "The kep app is not installed in " + (o.name.empty() ? o.url_key : o.name) +
                                      ", so this relay has nothing to show you."));
  }
  auto machines = store_.machines(o.id, false);
  auto leases = store_.leases(o.id);
  auto deliveries = job_ref ? Result<std::vector<store::Delivery>>(std::vector<store::Delivery>{})
                            : store_.deliveries(o.id, kDeliveriesShown);
  if (!machines || !leases || !deliveries) return unavailable();

  web::Dashboard d;
  d.org_name = o.name.empty() ? o.url_key : o.name;
  d.org_url_key = o.url_key;
  d.person = person->name.empty() ? person->email : person->name + " (" + person->email + ")";
  d.linear_url = cfg_.linear_url;
  d.installed = o.installed;
  d.installed_at = o.installed_at;
  d.install_url = cfg_.public_url + "/linear/install";
  d.now = nowMillis();
  for (const auto& mv : *machines) {
    std::optional<protocol::Status> st;
    if (!mv.status_body.empty()) {
      if (auto decoded = protocol::decode<protocol::Status>(mv.status_body)) st = std::move(*decoded);
    }
    const std::string name = mv.machine.name.empty() ? "machine " + std::to_string(mv.machine.id) : mv.machine.name;
    d.machines.push_back(web::DashMachine{mv.machine.name, mv.person_email, mv.machine.repo, mv.machine.version,
                                          std::max(mv.machine.last_seen, mv.machine.last_poll),
                                          d.now - mv.machine.last_poll <= routing::kOnlineMillis, st ? runningJobs(*st) : 0});
    if (!st) continue;
    for (const auto& j : st->Jobs) {
      if (job_ref && j.Ref != *job_ref) continue;
      d.jobs.push_back(web::DashJob{j.Ref, j.Status, j.Stage, j.Note, name, j.BlockedBy, millisOf(j.UpdatedAt)});
    }
  }
  std::stable_sort(d.jobs.begin(), d.jobs.end(), [](const web::DashJob& a, const web::DashJob& b) { return a.updated > b.updated; });
  for (const auto& l : *leases) {
    if (job_ref && l.ref != *job_ref) continue;
    std::string holder = l.machine_name.empty() ? "machine " + std::to_string(l.machine_id) : l.machine_name;
    if (!l.person_email.empty()) holder += " (" + l.person_email + ")";
    d.leases.push_back(web::DashLease{l.ref, holder, l.granted_at});
  }
  for (const auto& w : *deliveries) {
    d.deliveries.push_back(web::DashDelivery{w.source, w.kind, w.action, w.outcome, w.received_at});
  }
  return page(200, job_ref ? web::jobPage(d, *job_ref) : web::dashboard(d));
}

}  // namespace kep::relayd::service
