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
#include "relay/service/routing.h"
#include "relay/store/crypto.h"
#include "relay/store/store.h"

namespace kep::relayd::service {

using server::Request;
using server::Responder;
using server::Response;
using store::Id;
using store::Millis;

Millis nowMillis();

// Where a piece of work went: the route, and whether the chosen machine holds its lease.
struct Placement {
  routing::Route route;
  bool leased = false;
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

  // Appends an event to one machine's stream (the store's notifier wakes its held polls).
  Result<Id> appendEvent(Id org_id, Id machine_id, const protocol::Event& ev);
  // Routes work of the organization to a machine and gives it the lease of `ref`. When the
  // ref is already leased to a live machine, that machine keeps the work.
  Result<Placement> place(Id org_id, const std::string& ref, const routing::Work& work);

  PollHub& hub() { return hub_; }
  store::Store& store() { return store_; }

 private:
  struct Auth;
  struct Poll;

  void dispatch(Request& req, Responder& reply);
  void v1(Request& req, Responder& reply, const std::vector<std::string>& seg);
  std::optional<store::Principal> authenticate(const Request& req, Responder& reply);

  // Machines.
  Response deviceStart();
  Response deviceToken(const Request& req);
  Response me(const store::Principal& p);
  Response hello(const Request& req, store::Principal& p);
  Response logout(const store::Principal& p);
  void events(const Request& req, const store::Principal& p, Responder reply);
  void pollOnce(const std::shared_ptr<Poll>& poll);
  Response claim(const store::Principal& p, const std::string& ref);
  Response release(const store::Principal& p, const std::string& ref);
  Response listRepos(const store::Principal& p);
  Response registerRepo(const Request& req, const store::Principal& p);
  Response status(const Request& req, const store::Principal& p);
  Result<protocol::Me> meOf(const store::Principal& p);

  // Browsers.
  Response devicePage(const Request& req);
  Response deviceDecide(const Request& req);
  Response install(const Request& req);
  Response callback(const Request& req);
  Response startOAuth(const Request& req, const std::string& purpose, const std::string& user_code);
  std::optional<store::Person> browserPerson(const Request& req, std::string* session_id);
  Response page(int status, std::string html);
  std::string cookie(std::string_view name, std::string_view value, int max_age_seconds) const;

  void checkAuthEpoch();

  const config::Config& cfg_;
  store::Store& store_;
  crypto::Sealer sealer_;
  server::WorkerPool& pool_;
  http::Client linear_http_;
  linear::App app_;
  PollHub hub_;
  FailureLimiter code_guesses_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> auth_epoch_{-1};
  std::atomic<int> ticks_{0};
  std::uint64_t subscription_ = 0;
};

// A JSON answer; an error answer {"error": message}.
Response jsonResponse(int status, const nlohmann::ordered_json& body);
Response errorResponse(int status, std::string_view message);

}  // namespace kep::relayd::service
