// /sandbox/faults/dispatch, /sandbox/pulls/hold and /sandbox/events/merged: the faults of faults.h
// and deliveries GitHub would not make on its own.

#include <algorithm>
#include <chrono>

#include <httplib.h>

#include "sandbox/server/control.h"
#include "sandbox/server/core.h"
#include "sandbox/server/faults.h"
#include "sandbox/server/http_util.h"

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

bool answerDispatchFault(Core& core, const std::string& ref, httplib::Response& res) {
  json fault = core.read([](World& w) { return w.faults.dispatch; });
  if (!fault.is_object()) return false;
  if (auto answer = fault.find("answer"); answer != fault.end()) {
    json out = *answer;
    if (out.is_object() && !out.contains("ref")) out["ref"] = ref;
    replyJSON(res, 200, out);
    return true;
  }
  const int status = std::clamp(fault.value("httpStatus", 503), 400, 599);
  replyError(res, status, fault.value("error", std::string("dispatch is down")));
  return true;
}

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
  // A merge delivery no pull request of the sandbox backs: a branch of any shape, a repo
  // that may be empty or another one, delivered to every machine.
  http.Post("/sandbox/events/merged", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const json branch = body->value("branch", json(""));
              const json repo = body->value("repo", json(""));
              if (!branch.is_string() || !repo.is_string()) return replyError(res, 400, "branch and repo are text");
              json event = core.write([&](World& w) {
                return w.addEvent({{"kind", "merged"}, {"branch", branch}, {"repo", repo}}, "").wire;
              });
              replyJSON(res, 200, {{"event", event}});
            }));

  http.Post("/sandbox/faults/dispatch", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              core.write([&](World& w) { w.faults.dispatch = body->empty() ? json(nullptr) : *body; });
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
