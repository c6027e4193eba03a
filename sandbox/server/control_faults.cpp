// /sandbox/faults/dispatch, /sandbox/pulls/hold and /sandbox/events/merged: the faults of faults.h
// and deliveries GitHub would not make on its own.

#include <algorithm>
#include <chrono>

#include <httplib.h>

#include "sandbox/server/control.h"
#include "sandbox/server/core.h"
#include "sandbox/server/faults.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/relay_host.h"

namespace kep::sandbox::server {

namespace {

constexpr std::chrono::milliseconds kHoldLimit{60000};

bool held(const World& w, int number) {
  return std::find(w.faults.heldPulls.begin(), w.faults.heldPulls.end(), number) != w.faults.heldPulls.end();
}

json holdState(const World& w) {
  return {{"held", w.faults.heldPulls}, {"waitingReads", w.faults.waitingReads}};
}

}  // namespace

void waitWhileHeld(Core& core, int number) {
  const bool is_held = core.write([&](World& w) {
    if (!held(w, number)) return false;
    w.faults.waitingReads++;
    return true;
  });
  if (!is_held) return;
  core.waitUntil(kHoldLimit, [&](const World& w) { return !held(w, number); });
  core.write([](World& w) { w.faults.waitingReads--; });
}

void addControlFaultRoutes(httplib::Server& http, Core& core) {
  // A merge no pull request of the sandbox backs (a branch of any shape, a repo that may be
  // empty or another one), as the relay hands a merge to every machine of the organization.
  http.Post("/sandbox/events/merged", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const json branch = body->value("branch", json(""));
              const json repo = body->value("repo", json(""));
              if (!branch.is_string() || !repo.is_string()) return replyError(res, 400, "branch and repo are text");
              RelayHost& relay = core.relay();
              auto who = relay.principal();
              if (!who) return replyError(res, 503, who.error().message());
              protocol::Event ev;
              ev.Kind = "merged";
              ev.Branch = branch.get<std::string>();
              ev.Repo = repo.get<std::string>();
              ev.At = std::chrono::system_clock::now();
              auto sent = relay.service().toEveryMachine(who->first, ev);
              if (!sent) return replyError(res, 503, sent.error().message());
              replyJSON(res, 200, {{"machines", *sent}});
            }));

  // What the relay answers to slice dispatches from now on: {answer} as the answer, or
  // {httpStatus, error} as a failure; {} for the relay's own answers again.
  http.Post("/sandbox/faults/dispatch", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              core.relay().setDispatchFault(body->empty() ? json(nullptr) : *body);
              replyJSON(res, 200, {{"dispatch", *body}});
            }));

  http.Get("/sandbox/pulls/hold", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             replyJSON(res, 200, core.read([](World& w) { return holdState(w); }));
           }));

  http.Post("/sandbox/pulls/hold", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              auto n = body->find("number");
              if (n == body->end() || !n->is_number_integer()) return replyError(res, 400, "number is required");
              const int number = n->get<int>();
              const bool hold = body->value("hold", true);
              replyJSON(res, 200, core.write([&](World& w) {
                std::erase(w.faults.heldPulls, number);
                if (hold) w.faults.heldPulls.push_back(number);
                return holdState(w);
              }));
            }));
}

}  // namespace kep::sandbox::server
