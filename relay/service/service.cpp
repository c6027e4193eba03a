/*
 * Serves the relay's HTTP routes: handle counts every answer and runs dispatch on the worker pool,
 * dispatch sends pages and webhooks to their handlers and /v1 to v1, which authenticates the
 * bearer token before calling the route's method. Machines sign in through a device-code flow,
 * then long-poll for events: a poll either answers at once or is parked in the hub, which re-runs
 * pollOnce on news and answers empty at the deadline. The constructor links store notifications to
 * the hub and schedules auth-epoch checks, reconciliation and purges on the pool. place chooses a
 * repository and machine for work and claims its lease.
 */
#include "relay/service/service.h"

#include <algorithm>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/protocol/json.h"
#include "relay/service/proxy.h"
#include "relay/web/pages.h"

namespace kep::relayd::service {

namespace {

// The most events one poll answer carries; both the first read in authenticate and each re-read in
// pollOnce pass it to the store.
constexpr int kMaxEvents = 100;
// last_seen and last_poll are written at most this often per machine.
constexpr Millis kTouchEvery = 15 * 1000;
// An unambiguous alphabet for user codes: no vowels (no words), no I, O, 0 or 1.
constexpr std::string_view kCodeLetters = "BCDFGHJKLMNPQRSTVWXZ";

// Declared here so dispatch can use it; it is defined further down, next to the other body checks.
bool validRepoName(std::string_view repo);

// The paths the relay answers itself, whatever the method; an embedding program gets the rest.
bool ownedByRelay(std::string_view path) {
  // Only fallback_ consults this: a path the relay owns but does not match, such as
  // "/v1/anything", gets the relay's own 404 and never reaches the embedding program.
  for (std::string_view exact : {"/", "/device", "/linear/install", "/linear/callback", "/healthz", "/metrics", "/dashboard"}) {
    if (path == exact) return true;
  }
  for (std::string_view prefix : {"/v1/", "/webhooks/", "/dashboard/"}) {
    if (text::startsWith(path, prefix)) return true;
  }
  return false;
}

}  // namespace

// Wall-clock milliseconds since the Unix epoch, used for every stored timestamp; deadlines for
// held polls use the steady Clock instead.
Millis nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
// Events (and the agent sessions routed with them) are kept 30 days.
void purgeExpired(store::Store& st) {
  const Millis now = nowMillis();
  // 30 days is 2,592,000,000 ms, more than a 32-bit int holds, hence the 30LL. A failed purge is
  // only logged and is retried on the next hourly tick.
  if (auto r = st.purge(now, now - 30LL * 24 * 3600 * 1000); !r) store::logFailure(r.error());
}
}  // namespace

Response jsonResponse(int status, const nlohmann::ordered_json& body) {
  // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 in a string is replaced instead of
  // making dump throw.
  return Response::text(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                        "application/json");
}

Response errorResponse(int status, std::string_view message) {
  // Every error body has the same shape: {"error": message}.
  nlohmann::ordered_json j;
  j["error"] = message;
  return jsonResponse(status, j);
}

// A held poll: what it asks, and how to answer it.
struct Service::Poll {
  // machine_id and org_id come from the first sign-in; token_hash lets pollOnce sign in again on
  // each wake, so a revocation ends a held poll; after is the client's cursor and deadline is when
  // an empty answer is due.
  Id machine_id = 0, org_id = 0;
  std::string token_hash;
  Id after = 0;
  Clock::time_point deadline;
  Responder reply;
};

Service::Service(const config::Config& cfg, store::Store& store, crypto::Sealer sealer, server::WorkerPool& pool)
    : cfg_(cfg),
      store_(store),
      sealer_(std::move(sealer)),
      pool_(pool),
      linear_http_(std::chrono::seconds(30), 1u << 20),
      app_{cfg.linear_url, cfg.linear_api_url, cfg.linear_client_id, cfg.linear_client_secret,
           cfg.public_url + "/linear/callback"},
      metrics_allow_(config::parseAddressRanges(cfg.metrics_allow).value_or(std::vector<config::AddressRange>{})),
      tokens_(store, sealer_, app_, linear_http_, cfg.public_url + "/linear/install", &metrics_),
      code_guesses_(5, std::chrono::minutes(1)) {
  // shutdown cancels stop_ctx_ through stop_; the proxy is handed the same context.
  std::tie(stop_ctx_, stop_) = withCancel(Context::background());
  if (auto e = store_.authEpoch()) auth_epoch_ = *e;
  subscription_ = store_.notifier().subscribe([this](Id machine) {
    // A notification for machine 0 wakes every parked poll; any other id wakes only that machine's
    // polls.
    if (machine == 0) hub_.wakeAll();
    else hub_.notify(machine);
  });
  // The number of 2-second ticks between reconciles, at least one: reconcile_every of 60 s gives
  // 60000 / 2000 = 30 ticks, and anything under 4 s gives 1, a reconcile on every tick.
  const int reconcile_ticks = std::max<int>(
      1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.reconcile_every).count() / 2000));
  hub_.setTick(std::chrono::seconds(2), [this, reconcile_ticks] {
    if (stopping_) return;
    // Store work is posted to the pool rather than run inside the hub's tick; nothing is posted
    // once stopping_ is set.
    pool_.post([this] { checkAuthEpoch(); });
    if (++reconcile_ticks_ % reconcile_ticks == 0) pool_.post([this] { reconcileAll(); });
  });
  proxy_ = std::make_unique<LinearProxy>(cfg_, tokens_, stop_ctx_, &metrics_);
  // What happened while the relay was down.
  pool_.post([this] { reconcileAll(); });
  // The hourly purge counts from the start: a relay restarted more often would never purge.
  pool_.post([this] { purgeExpired(store_); });
}

Service::~Service() {
  // Unsubscribing first means the store's notifier no longer holds a callback into this object
  // while it is torn down.
  store_.notifier().unsubscribe(subscription_);
  shutdown();
}

void Service::shutdown() {
  // stopping_ also makes settle answer any poll at once instead of parking it.
  stopping_ = true;
  stop_();
  hub_.close();
}

void Service::checkAuthEpoch() {
  auto e = store_.authEpoch();
  if (!e) return;
  // exchange stores the new epoch and returns the old one; when they differ every parked poll
  // wakes, and pollOnce signs each in again against the store.
  if (auth_epoch_.exchange(*e) != *e) hub_.wakeAll();
  // Once an hour: drop what has outlived its use.
  if (++ticks_ % 1800 == 0) purgeExpired(store_);
}

// Both ways of answering, a whole response or a streamed head, go through the same metrics call
// before reaching raw. The handler runs on the pool, and any exception it lets through becomes a
// logged 500.
void Service::handle(Request req, Responder raw) {
  // Every answer is counted by its route's pattern, whichever way it is sent.
  Responder reply(
      [this, raw, route = routeOf(req.path), method = req.method](Response r) {
        metrics_.request(route, method, r.status);
        raw(std::move(r));
      },
      [this, raw, route = routeOf(req.path), method = req.method](Response head) {
        metrics_.request(route, method, head.status);
        return raw.stream(std::move(head));
      });
  pool_.post([this, req = std::move(req), reply = std::move(reply)]() mutable {
    try {
      dispatch(req, reply);
    } catch (const std::exception& e) {
      kep::log::printf("[relay] {} {}: {}", req.method, text::printable(req.path), e.what());
      reply(errorResponse(500, "internal error"));
    }
  });
}

void Service::dispatch(Request& req, Responder& reply) {
  if (intercept_) {
    // intercept_ may answer any request before routing; returning nothing lets routing go on.
    if (auto r = intercept_(req)) return reply(std::move(*r));
  }
  std::vector<std::string> seg;
  {
    std::string_view p = req.path;
    // The path is split after its leading slash, so "/v1/me" gives {"v1", "me"} and "/" gives a
    // single empty segment.
    if (p.empty() || p.front() != '/') return reply(errorResponse(400, "bad request target"));
    for (const auto& s : text::split(p.substr(1), "/")) seg.push_back(s);
  }
  const std::string& m = req.method;
  // Everything under /v1 goes to v1 whatever the method, so an unmatched /v1 route never reaches
  // the pages below.
  if (!seg.empty() && seg[0] == "v1") return v1(req, reply, seg);
  if (req.path == "/healthz" && m == "GET") {
    if (auto r = store_.ping(); !r) {
      store::logFailure(r.error(), "health check");
      return reply(Response::text(503, "store unavailable\n"));
    }
    return reply(Response::text(200, "ok\n"));
  }
  if (req.path == "/" && m == "GET") return reply(page(200, web::landing(cfg_.public_url)));
  if (req.path == "/metrics" && m == "GET") return reply(metricsPage(req));
  if (req.path == "/dashboard" && m == "GET") return reply(dashboard(req, std::nullopt));
  if (seg.size() == 3 && seg[0] == "dashboard" && seg[1] == "jobs" && m == "GET") {
    // The ref segment is percent-decoded; one that fails to decode or decodes to nothing is a 404
    // page.
    auto ref = server::percentDecode(seg[2]);
    if (!ref || ref->empty()) return reply(page(404, web::message("Not found", "There is no such page on this relay.")));
    return reply(dashboard(req, *ref));
  }
  if (req.path == "/device" && m == "GET") return reply(devicePage(req));
  if (req.path == "/device" && m == "POST") return reply(deviceDecide(req));
  if (req.path == "/linear/install" && m == "GET") return reply(install(req));
  if (req.path == "/linear/callback" && m == "GET") return reply(callback(req));
  if (req.path == "/webhooks/linear" && m == "POST") return linearWebhook(req, reply);
  if (seg.size() == 4 && seg[0] == "webhooks" && seg[1] == "github" && m == "POST") {
    auto owner = server::percentDecode(seg[2]), name = server::percentDecode(seg[3]);
    // Owner and name are decoded before the check, so an owner of "a%2Fb" becomes "a/b", the
    // joined "a/b/name" has two slashes and is refused with 404.
    if (!owner || !name || !validRepoName(*owner + "/" + *name)) return reply(errorResponse(404, "no such repository"));
    return githubWebhook(req, reply, *owner, *name);
  }
  // With no fallback_, or for a path the relay owns, the answer is the relay's own 404 page.
  if (fallback_ && !ownedByRelay(req.path)) return fallback_(std::move(req), std::move(reply));
  reply(page(404, web::message("Not found", "There is no such page on this relay.")));
}

void Service::v1(Request& req, Responder& reply, const std::vector<std::string>& seg) {
  const std::string& m = req.method;
  const std::size_t n = seg.size();
  // A route matches only on the exact method and exact segment count: POST /v1/device/token is
  // {"v1", "device", "token"}.
  auto is = [&](std::string_view method, std::initializer_list<std::string_view> path) {
    if (method != m || path.size() != n) return false;
    return std::equal(path.begin(), path.end(), seg.begin());
  };
  if (is("POST", {"v1", "device"})) {
    const auto now_steady = Clock::now();
    if (auto wait = device_starts_.blocked(req.remote, now_steady)) {
      // Retry-After is in whole seconds, truncated then raised by one and never below 1: a wait of
      // 2.5 s gives 3.
      auto secs = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(*wait).count() + 1);
      Response r = errorResponse(429, "too many sign-ins started from this address: try again in a minute");
      r.with("Retry-After", std::to_string(secs));
      return reply(std::move(r));
    }
    // Every started sign-in counts against the address, not only failed ones, so the limit caps
    // how many device codes one address can start.
    device_starts_.fail(req.remote, now_steady);
    return reply(deviceStart());
  }
  // Polling for the device token needs no bearer token: the device code is its own proof.
  if (is("POST", {"v1", "device", "token"})) return reply(deviceToken(req));

  // Which route is it, before anyone is asked for a token: an unknown route is 404 for all.
  enum class R { Me, Hello, Logout, Events, Claim, Release, Repos, Register, Status, Dispatch, Setup, GraphQL, Mcp, Unknown };
  R route = R::Unknown;
  std::string ref;
  if (is("GET", {"v1", "me"})) route = R::Me;
  else if (is("POST", {"v1", "hello"})) route = R::Hello;
  else if (is("POST", {"v1", "logout"})) route = R::Logout;
  else if (is("GET", {"v1", "events"})) route = R::Events;
  else if (is("GET", {"v1", "repos"})) route = R::Repos;
  else if (is("POST", {"v1", "repos"})) route = R::Register;
  else if (is("POST", {"v1", "status"})) route = R::Status;
  else if (n == 3 && seg[1] == "leases" && (m == "POST" || m == "DELETE")) route = m == "POST" ? R::Claim : R::Release;
  else if (n == 3 && seg[1] == "dispatch" && m == "POST") route = R::Dispatch;
  else if (is("POST", {"v1", "linear", "setup"})) route = R::Setup;
  else if (is("POST", {"v1", "linear", "graphql"})) route = R::GraphQL;
  else if (n == 3 && seg[1] == "linear" && seg[2] == "mcp") route = R::Mcp;
  if (route == R::Unknown) return reply(errorResponse(404, "no such route"));
  // Lease and dispatch routes carry the ref in their third segment; a ref that fails to decode is
  // refused before sign-in.
  if (route == R::Claim || route == R::Release || route == R::Dispatch) {
    auto decoded = server::percentDecode(seg[2]);
    if (!decoded || decoded->empty()) return reply(errorResponse(400, "the ref is not a valid path segment"));
    ref = std::move(*decoded);
  }

  // A poll's sign-in reads its first events too: one round trip to the store instead of two.
  // A bad cursor is refused after the sign-in, as before.
  std::optional<Id> poll_after;
  std::vector<store::EventRow> polled;
  // For a bad cursor poll_after stays empty, so authenticate does a plain sign-in with no event
  // read, and events then refuses the cursor with 400.
  const std::uint64_t seen = route == R::Events ? hub_.mark() : 0;
  if (route == R::Events) poll_after = pollCursor(req);
  auto principal = authenticate(req, reply, poll_after.value_or(0), poll_after ? &polled : nullptr);
  if (!principal) return;
  store::Principal& p = *principal;
  // Each answer sent after sign-in is logged under the machine's id.
  const std::string who = std::to_string(p.machine.id);
  auto send = [&](Response r) {
    r.log_machine = who;
    reply(std::move(r));
  };
  if (!ref.empty()) {
    // Ref limits are checked only after sign-in: at most 200 bytes, valid UTF-8, and no byte below
    // 0x20 nor DEL.
    if (ref.size() > 200) return send(errorResponse(400, "the ref is longer than 200 bytes"));
    if (!text::validUTF8(ref) || std::any_of(ref.begin(), ref.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
      return send(errorResponse(400, "the ref holds control characters or invalid UTF-8"));
    }
  }
  switch (route) {
    case R::Me: return send(me(p));
    case R::Hello: return send(hello(req, p));
    case R::Logout: return send(logout(p));
    case R::Events: return events(req, p, reply, seen, std::move(polled));
    case R::Claim: return send(claim(p, ref));
    case R::Release: return send(release(p, ref));
    case R::Repos: return send(listRepos(p));
    case R::Register: return send(registerRepo(req, p));
    case R::Status: return send(status(req, p));
    case R::Dispatch:
    case R::Setup:
    case R::GraphQL:
    case R::Mcp: {
      if (!p.org.installed) {
        // 503, never 401 or 403: kep reads those as its own sign-in failing.
        auto org = store_.organization(p.org.id);
        // The organization is read again for the message; when that read fails or finds nothing,
        // the principal's copy is used.
        return send(linearErrorResponse(503, tokens_.notInstalled(org && *org ? **org : p.org)));
      }
      if (route == R::Dispatch) return send(dispatchIssue(p, ref));
      if (route == R::Setup) return send(setupTeams(req, p));
      // The proxy takes the request itself and answers through reply, so these two are not logged
      // under the machine id here.
      if (route == R::GraphQL) return proxy_->graphql(p, std::move(req), reply);
      return proxy_->mcp(p, std::move(req), reply);
    }
    case R::Unknown: break;
  }
}

std::optional<store::Principal> Service::authenticate(const Request& req, Responder& reply, Id read_after,
                                                      std::vector<store::EventRow>* read) {
  std::string_view h = req.header("Authorization");
  std::string_view token;
  // Only the exact prefixes "Bearer " and "bearer " are accepted; the rest is trimmed of
  // surrounding space.
  if (h.size() > 7 && (text::startsWith(h, "Bearer ") || text::startsWith(h, "bearer "))) token = text::trim(h.substr(7));
  // Tokens are 64 hex digits: anything else is refused without asking the store.
  if (token.size() != 64 || !std::all_of(token.begin(), token.end(), [](char c) {
        // Only lowercase hex digits pass, so a token in uppercase is refused here.
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    reply(errorResponse(401, "not signed in: run kep login"));
    return std::nullopt;
  }
  const std::string hash = crypto::sha256Hex(token);
  // p starts as a success holding no principal, so a poll read that succeeds but finds no machine
  // for the token falls through to the 401 below.
  Result<std::optional<store::Principal>> p = std::optional<store::Principal>{};
  if (read == nullptr) {
    p = store_.authenticate(hash);
  } else if (auto polled = store_.authenticatePoll(hash, read_after, kMaxEvents); !polled) {
    p = fail(polled.error());
  } else if (*polled) {
    p = std::optional<store::Principal>(std::move((*polled)->principal));
    *read = std::move((*polled)->events);
  }
  if (!p) {
    store::logFailure(p.error(), "checking a token");
    reply(errorResponse(503, "the relay's store is unavailable"));
    return std::nullopt;
  }
  // A machine with a nonzero revoked_at is refused exactly like an unknown token.
  if (!*p || (*p)->machine.revoked_at != 0) {
    reply(errorResponse(401, "this machine's sign-in is unknown or revoked: run kep login"));
    return std::nullopt;
  }
  if ((*p)->person.suspended) {
    Response r = errorResponse(403, "your kep access is suspended");
    r.log_machine = std::to_string((*p)->machine.id);
    reply(std::move(r));
    return std::nullopt;
  }
  const Millis now = nowMillis();
  // A token unused for KEP_RELAY_MACHINE_TOKEN_TTL ends for good, its leases with it.
  if ((*p)->machine.last_seen < now - std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.machine_token_ttl).count()) {
    // When revoking fails, the failure is logged and the request is still refused.
    if (auto r = store_.revokeMachine((*p)->machine.id, now); !r) store::logFailure(r.error());
    else kep::log::printf("[relay] machine {} expired: unused since {}", (*p)->machine.id,
                          text::rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds((*p)->machine.last_seen))));
    reply(errorResponse(401, "this machine's sign-in expired after going unused: run kep login"));
    return std::nullopt;
  }
  // last_seen is written only when over 15 s old, so a busy machine costs at most one write per 15
  // s; events passes true to touch last_poll instead.
  if ((*p)->machine.last_seen < now - kTouchEvery) {
    if (auto r = store_.touchMachine((*p)->machine.id, now, false, kTouchEvery); !r) {
      store::logFailure(r.error());
    }
  }
  return std::move(**p);
}

Response Service::deviceStart() {
  const Millis now = nowMillis();
  const Millis ttl = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.device_ttl).count();
  // Only a duplicate user code is retried; after five duplicates in a row the request fails with
  // 503.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string code;
    // Eight letters from a 20-letter alphabet give 20^8, about 25.6 billion codes.
    for (int i = 0; i < 8; ++i) code.push_back(kCodeLetters[crypto::randomBelow(kCodeLetters.size())]);
    // Only the device code's hash is stored; the plain value leaves the relay once, in this
    // answer.
    std::string device = crypto::randomHex(32);
    // A user code still in the table (even used) is not handed out again: try another.
    if (auto r = store_.createDeviceCode(crypto::sha256Hex(device), code, now, now + ttl); !r) {
      if (is(r.error(), store::ErrDuplicate)) continue;
      store::logFailure(r.error());
      return errorResponse(503, "the relay's store is unavailable");
    }
    // The user code is shown in two halves of four: "BCDFGHJK" becomes "BCDF-GHJK", and the
    // verification link carries that shown form.
    const std::string shown = code.substr(0, 4) + "-" + code.substr(4);
    protocol::DeviceStart ds{device, shown, cfg_.public_url + "/device?code=" + shown, cfg_.device_interval_seconds,
                             ttl / 1000};
    return jsonResponse(200, protocol::toJSON(ds));
  }
  return errorResponse(503, "could not make a new sign-in code; try again");
}

namespace {
// A device poll's answer without a token: pending, denied or expired.
Response deviceAnswer(std::string status) {
  protocol::DeviceToken t;
  t.Status = std::move(status);
  return jsonResponse(200, protocol::toJSON(t));
}
}  // namespace

Response Service::deviceToken(const Request& req) {
  auto j = protocol::parseJSON(req.body);
  if (!j || !j->is_object()) return errorResponse(400, "the body must be a JSON object with deviceCode");
  auto it = j->find("deviceCode");
  if (it == j->end() || !it->is_string()) return errorResponse(400, "the body must be a JSON object with deviceCode");
  const std::string code = it->get<std::string>();
  // An empty code, or one over 128 bytes, is answered "expired" without reading the store.
  if (code.empty() || code.size() > 128) return deviceAnswer("expired");
  const std::string hash = crypto::sha256Hex(code);
  auto dev = store_.deviceByHash(hash);
  if (!dev) return errorResponse(503, "the relay's store is unavailable");
  if (!*dev) return deviceAnswer("expired");
  const Millis now = nowMillis();
  if ((*dev)->status == "pending" && now < (*dev)->expires_at && device_polled_ &&
      device_polled_((*dev)->user_code)) {
    dev = store_.deviceByHash(hash);
    if (!dev) return errorResponse(503, "the relay's store is unavailable");
    if (!*dev) return deviceAnswer("expired");
  }
  return answerDevice(hash, **dev, now);
}

Response Service::answerDevice(const std::string& hash, const store::DeviceCode& d, Millis now) {
  // Denied wins even after expiry; a pending code reports expired once its time is up; any other
  // status, or an approval past its time, reads as expired.
  if (d.status == "denied") return deviceAnswer("denied");
  if (d.status == "pending") return deviceAnswer(now >= d.expires_at ? "expired" : "pending");
  if (d.status != "approved" || now >= d.expires_at) return deviceAnswer("expired");
  // useDevice is the one-shot step: when two polls race on one approval, only the winner gets a
  // machine token and the other is answered "expired".
  auto won = store_.useDevice(hash);
  if (!won) return errorResponse(503, "the relay's store is unavailable");
  if (!*won) return deviceAnswer("expired");
  auto signed_in = signInMachine(d.person_id, now);
  if (!signed_in) return errorResponse(503, "the relay's store is unavailable");
  protocol::DeviceToken t{"approved", signed_in->token, signed_in->me};
  return jsonResponse(200, protocol::toJSON(t));
}

// The new token's hash is stored and the plain token is returned only in this answer. The
// principal is assembled by hand just to build the Me answer; its machine has no name or
// repository yet, so Teams stays empty.
Result<MachineSignIn> Service::signInMachine(Id person_id, Millis now) {
  auto person = store_.person(person_id);
  if (!person) return fail(person.error());
  if (!*person) return failf("there is no person {}", person_id);
  const std::string token = crypto::randomHex(32);
  auto machine = store_.createMachine((*person)->org_id, person_id, crypto::sha256Hex(token), now);
  if (!machine) {
    store::logFailure(machine.error());
    return fail(machine.error());
  }
  auto org = store_.organization((*person)->org_id);
  if (!org) return fail(org.error());
  if (!*org) return failf("there is no organization {}", (*person)->org_id);
  store::Principal p;
  p.machine.id = *machine;
  p.machine.org_id = (*person)->org_id;
  p.person = **person;
  p.org = **org;
  auto me = meOf(p);
  if (!me) return fail(me.error());
  kep::log::printf("[relay] machine {} signed in for {} in {}", *machine, text::printable(p.person.email),
                   text::printable(p.org.name));
  return MachineSignIn{token, *machine, *me};
}

Result<protocol::Me> Service::meOf(const store::Principal& p) {
  protocol::Me me;
  me.UserID = std::to_string(p.person.id);
  // Tenant falls back to the organization's url_key when it has no name.
  me.Tenant = p.org.name.empty() ? p.org.url_key : p.org.name;
  me.Email = p.person.email;
  me.LinearID = p.person.linear_id;
  me.LinearName = p.person.name;
  me.LinearURL = p.person.url;
  me.Machine = p.machine.name;
  // Teams are the teams of the repository the machine last named in hello; a store failure fails
  // the whole answer, while a repository not found just leaves Teams empty.
  if (!p.machine.repo.empty()) {
    auto repo = store_.repo(p.org.id, p.machine.repo);
    if (!repo) return fail(repo.error());
    if (*repo) me.Teams = (*repo)->teams;
  }
  return me;
}

Response Service::me(const store::Principal& p) {
  auto me = meOf(p);
  if (!me) return errorResponse(503, "the relay's store is unavailable");
  return jsonResponse(200, protocol::toJSON(*me));
}

namespace {

// owner/name: letters, digits, '-', '_' and '.', exactly one slash, neither side "." or "..".
bool validRepoName(std::string_view repo) {
  // "acme/api" passes; "acme/../x" has a second slash, "./x" has "." as owner, and "acme/a b"
  // holds a space, so all three are refused.
  if (repo.size() > 200) return false;
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  if (repo.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view owner = repo.substr(0, slash), name = repo.substr(slash + 1);
  if (owner == "." || owner == ".." || name == "." || name == "..") return false;
  return std::all_of(repo.begin(), repo.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

bool printableText(std::string_view s, std::size_t max) {
  // The empty string passes; callers that need a value check for it themselves.
  return s.size() <= max && text::validUTF8(s) &&
         std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Callers upper-case a key before checking it.
bool validTeamKey(std::string_view k) { return k.size() <= 20 && text::isPlainIdentifier(k); }

template <class T>
std::optional<T> decodeBody(const Request& req, std::string& problem) {
  // An empty body is read as {}, so every field keeps its default.
  auto j = protocol::parseJSON(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
  if (!j) {
    problem = "the body is not JSON";
    return std::nullopt;
  }
  if (!j->is_object()) {
    problem = "the body must be a JSON object";
    return std::nullopt;
  }
  T out{};
  if (auto r = protocol::fromJSON(*j, out); !r) {
    // The decoder's message is kept to one line so it fits the error answer.
    problem = text::oneLine(r.error().message());
    return std::nullopt;
  }
  return out;
}

}  // namespace

Response Service::hello(const Request& req, store::Principal& p) {
  std::string problem;
  auto h = decodeBody<protocol::Hello>(req, problem);
  if (!h) return errorResponse(400, problem);
  if (!h->Repo.empty() && !validRepoName(h->Repo)) return errorResponse(400, "repo must be owner/name");
  if (!printableText(h->Machine, 200)) return errorResponse(400, "machine must be printable text of at most 200 bytes");
  if (!printableText(h->Version, 100)) return errorResponse(400, "version must be printable text of at most 100 bytes");
  // The team key is upper-cased before it is checked and stored, so "vel" and "VEL" name the same
  // team.
  const std::string team = text::upper(h->TeamKey);
  if (!team.empty() && !validTeamKey(team)) return errorResponse(400, "teamKey must be a Linear team key");
  const Millis now = nowMillis();
  // The machine's hello is saved before any auto-registration, so a failure there cannot lose it.
  if (auto r = store_.hello(p.machine.id, h->Machine, h->Repo, h->Version, team, now); !r) {
    store::logFailure(r.error());
    return errorResponse(503, "the relay's store is unavailable");
  }
  // A repository set up by hand (no `kep init`) registers itself: the team it names builds
  // there, and it becomes that team's default when the team has none.
  if (!h->Repo.empty() && !team.empty()) {
    auto known = store_.repo(p.org.id, h->Repo);
    // Registration happens only when the store answers that the repository is unknown; a failed
    // lookup skips it.
    if (known && !*known) {
      auto all = store_.repos(p.org.id);
      // If the repository list cannot be read, has_default is false and the new repository becomes
      // the team's default.
      bool has_default = all && std::any_of(all->begin(), all->end(), [&](const store::Repo& r) {
                           return std::any_of(r.default_for.begin(), r.default_for.end(),
                                              [&](const std::string& k) { return text::upper(k) == team; });
                         });
      store::RepoChange ch;
      ch.name = h->Repo;
      ch.teams = {team};
      if (!has_default) ch.default_for = {team};
      // Each new repository gets its own random secret; the log line is written only when a row
      // was actually inserted.
      if (auto r = store_.insertRepoIfMissing(p.org.id, ch, crypto::randomHex(32), now); r && *r) {
        kep::log::printf("[relay] registered {} for team {} from a hello", h->Repo, team);
      }
    }
  }
  // The principal is updated in place so the answer reports the new machine name and the teams of
  // the named repository.
  p.machine.name = h->Machine;
  p.machine.repo = h->Repo;
  if (!h->Repo.empty()) handOutWaiting(p.org.id, p.machine.id, h->Repo);
  return me(p);
}

Response Service::logout(const store::Principal& p) {
  // After revocation every later request with this token gets 401.
  auto r = store_.revokeMachine(p.machine.id, nowMillis());
  if (!r) return errorResponse(503, "the relay's store is unavailable");
  kep::log::printf("[relay] machine {} signed out", p.machine.id);
  return jsonResponse(200, nlohmann::ordered_json::object());
}

std::optional<Id> Service::pollCursor(const Request& req) {
  auto a = req.param("after");
  // A missing after starts from 0; "12" gives 12, while "-1", "+5" and an empty value are refused.
  if (!a) return Id{0};
  auto v = text::parseInt(*a);
  if (!v || *v < 0 || a->empty() || a->front() == '+') return std::nullopt;
  return *v;
}

void Service::events(const Request& req, const store::Principal& p, Responder reply, std::uint64_t seen,
                     std::vector<store::EventRow> rows) {
  // The cursor is parsed again here, since v1 only used it to read the first events during
  // sign-in.
  const auto after = pollCursor(req);
  if (!after) {
    Response r = errorResponse(400, "after must be a whole number, 0 or more");
    r.log_machine = std::to_string(p.machine.id);
    return reply(std::move(r));
  }
  const Millis now = nowMillis();
  if (p.machine.last_poll < now - kTouchEvery) {
    if (auto r = store_.touchMachine(p.machine.id, now, true, kTouchEvery); !r) store::logFailure(r.error());
  }
  // The header already passed authenticate, so it holds "Bearer " or "bearer " and a token, and
  // this hash matches the one it was signed in with.
  auto poll = std::make_shared<Poll>(Poll{p.machine.id, p.org.id, crypto::sha256Hex(text::trim(req.header("Authorization").substr(7))),
                                          *after, Clock::now() + cfg_.poll_hold, std::move(reply)});
  settle(poll, seen, rows);
}

// Each wake signs the poll in again, so a revocation or suspension that happened while it was held
// ends it with 401 or 403; unlike authenticate it does not check the token's TTL or touch the
// machine.
void Service::pollOnce(const std::shared_ptr<Poll>& poll) {
  // The mark comes before the read, so news that lands in between wakes the poll again.
  const std::uint64_t seen = hub_.mark();
  auto read = store_.authenticatePoll(poll->token_hash, poll->after, kMaxEvents);
  if (!read) {
    store::logFailure(read.error());
    return poll->reply(errorResponse(503, "the relay's store is unavailable"));
  }
  if (!*read || (*read)->principal.machine.revoked_at != 0) {
    return poll->reply(errorResponse(401, "this machine's sign-in is unknown or revoked: run kep login"));
  }
  if ((*read)->principal.person.suspended) return poll->reply(errorResponse(403, "your kep access is suspended"));
  settle(poll, seen, (*read)->events);
}

void Service::settle(const std::shared_ptr<Poll>& poll, std::uint64_t seen, const std::vector<store::EventRow>& rows) {
  const std::string who = std::to_string(poll->machine_id);
  // A poll is answered at once when there are events, when the relay is stopping, or when its
  // deadline has passed; otherwise it is parked.
  if (!rows.empty() || stopping_ || Clock::now() >= poll->deadline) {
    protocol::Events out;
    for (const auto& row : rows) {
      auto ev = protocol::decode<protocol::Event>(row.body);
      // A row whose body fails to decode is logged and left out, so an answer can be empty even
      // though rows were read.
      if (!ev) {
        kep::log::printf("[relay] event {} is damaged: {}", row.id, ev.error());
        continue;
      }
      // The event's ID is the store row's id, the value a client can pass back as its cursor.
      ev->ID = row.id;
      metrics_.eventDelivered(ev->Kind);
      out.Events.push_back(std::move(*ev));
    }
    Response r = jsonResponse(200, protocol::toJSON(out));
    r.log_machine = who;
    return poll->reply(std::move(r));
  }
  // seen is the hub mark taken before the read. A wake does not run pollOnce in the hub's callback
  // but posts it to the pool; reaching the deadline answers with an empty event list.
  hub_.park(
      poll->machine_id, seen, poll->deadline, [this, poll] { pool_.post([this, poll] { pollOnce(poll); }); },
      [poll, who] {
        Response r = jsonResponse(200, protocol::toJSON(protocol::Events{}));
        r.log_machine = who;
        poll->reply(std::move(r));
      });
}

namespace {
// Who holds a lease, as people read it: "box-b (bob@acme.test)".
std::string holderText(const store::LeaseView& h) {
  // A machine with no name is shown by id, as "machine 7", and the email is added only when known.
  std::string name = h.machine_name.empty() ? "machine " + std::to_string(h.machine_id) : h.machine_name;
  return h.person_email.empty() ? name : name + " (" + h.person_email + ")";
}
}  // namespace

Response Service::claim(const store::Principal& p, const std::string& ref) {
  const Millis now = nowMillis();
  const Millis ttl = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.lease_ttl).count();
  // The cutoff now minus lease_ttl is passed with the claim for the store to judge how old a held
  // lease may be.
  auto c = store_.claimLease(p.org.id, ref, p.machine.id, now, now - ttl);
  if (!c) {
    store::logFailure(c.error());
    return errorResponse(503, "the relay's store is unavailable");
  }
  protocol::Lease l;
  l.Ref = ref;
  l.Granted = c->granted;
  // A refused claim is still a 200: Granted is false and Holder and Reason say who has the ref and
  // since when.
  if (!c->granted) {
    l.Holder = holderText(c->lease);
    l.Reason = fmt::format("{} is being built by {} since {}", ref, l.Holder,
                           text::rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(c->lease.granted_at))));
  }
  return jsonResponse(200, protocol::toJSON(l));
}

Response Service::release(const store::Principal& p, const std::string& ref) {
  auto r = store_.releaseLease(p.org.id, ref, p.machine.id);
  if (!r) return errorResponse(503, "the relay's store is unavailable");
  // Only a lease held by another machine is refused with 409; every other outcome answers 200.
  if (r->first == store::ReleaseOutcome::HeldByOther) {
    return errorResponse(409, fmt::format("{} is held by {}", ref, holderText(r->second)));
  }
  return jsonResponse(200, nlohmann::ordered_json::object());
}

namespace {
protocol::RepoInfo infoOf(const store::Repo& r) {
  // The repository's secret is left out of this listing; only the hook answer carries it.
  return protocol::RepoInfo{r.name, r.alias, r.description, r.teams, r.default_for};
}
}  // namespace

Response Service::listRepos(const store::Principal& p) {
  auto all = store_.repos(p.org.id);
  if (!all) return errorResponse(503, "the relay's store is unavailable");
  protocol::Repos out;
  for (const auto& r : *all) out.Repos.push_back(infoOf(r));
  return jsonResponse(200, protocol::toJSON(out));
}

Response Service::registerRepo(const Request& req, const store::Principal& p) {
  std::string problem;
  auto reg = decodeBody<protocol::RepoRegistration>(req, problem);
  if (!reg) return errorResponse(400, problem);
  Registered r = registerRepository(p.org.id, *reg, false);
  if (r.status != 200) return errorResponse(r.status, r.problem);
  // The answer is the hook, secret included, so the caller can set up the GitHub webhook.
  return jsonResponse(200, protocol::toJSON(hookOf(r.repo)));
}

Service::Registered Service::registerRepository(Id org_id, const protocol::RepoRegistration& reg, bool always_register) {
  if (!validRepoName(reg.Repo)) return {400, "repo must be owner/name", {}};
  // The alias is lower-cased before it is checked and stored.
  const std::string alias = text::lower(reg.Alias);
  // A repository named like a domain (acme/example.com) has its name as its alias: dots are
  // allowed between the other characters.
  if (!alias.empty() && (alias.size() > 50 || alias.front() == '.' || alias.back() == '.' ||
                         !text::isPlainIdentifier(text::join(text::split(alias, "."), "_")))) {
    return {400, "the alias may hold only letters, digits, -, _ and .", {}};
  }
  if (!printableText(reg.Description, 1000)) {
    return {400, "the description must be printable text of at most 1000 bytes", {}};
  }
  // Up to 100 keys, each upper-cased and checked, then sorted with duplicates dropped: {"vel",
  // "API", "VEL"} becomes {"API", "VEL"}.
  auto keys = [](std::vector<std::string> v) -> std::optional<std::vector<std::string>> {
    if (v.size() > 100) return std::nullopt;
    for (auto& k : v) {
      k = text::upper(k);
      if (!validTeamKey(k)) return std::nullopt;
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  auto teams = keys(reg.Teams);
  auto defaults = keys(reg.DefaultFor);
  if (!teams || !defaults) return {400, "teams and defaultFor must be Linear team keys", {}};
  // A registration naming only the repository, unless always_register is set, only reads: nothing
  // is written, and an unknown repository comes back with its name alone.
  const bool lookup = !always_register && alias.empty() && reg.Description.empty() && teams->empty() &&
                      defaults->empty();
  if (lookup) {
    auto found = store_.repo(org_id, reg.Repo);
    if (!found) return {503, "the relay's store is unavailable", {}};
    store::Repo repo;
    if (*found) repo = **found;
    else repo.name = reg.Repo;
    return {200, "", repo};
  }
  store::RepoChange ch{reg.Repo, alias, reg.Description, *teams, *defaults, true};
  // Every upsert is handed a fresh random secret.
  auto saved = store_.upsertRepo(org_id, ch, crypto::randomHex(32), nowMillis());
  if (!saved) {
    store::logFailure(saved.error());
    return {503, "the relay's store is unavailable", {}};
  }
  return {200, "", *saved};
}

protocol::RepoHook Service::hookOf(const store::Repo& repo) const {
  protocol::RepoHook hook;
  // The name is appended unencoded; its one slash makes the /webhooks/github/<owner>/<name> path
  // that dispatch expects.
  hook.URL = cfg_.public_url + "/webhooks/github/" + repo.name;
  hook.Secret = repo.secret;
  hook.Verified = repo.verified;
  hook.Repo = repo.name;
  hook.Alias = repo.alias;
  hook.Description = repo.description;
  hook.Teams = repo.teams;
  hook.DefaultFor = repo.default_for;
  // The Linear label that sends an issue here whatever its team.
  if (!repo.alias.empty()) hook.Label = "repo/" + repo.alias;
  return hook;
}

Response Service::status(const Request& req, const store::Principal& p) {
  std::string problem;
  auto st = decodeBody<protocol::Status>(req, problem);
  if (!st) return errorResponse(400, problem);
  // More than 1000 jobs are refused before anything is stored.
  if (st->Jobs.size() > 1000) return errorResponse(400, "at most 1000 jobs in a report");
  // The whole report is stored encoded, together with its count of running jobs.
  if (auto r = store_.saveStatus(p.machine.id, protocol::encode(*st), runningJobs(*st), nowMillis()); !r) {
    return errorResponse(503, "the relay's store is unavailable");
  }
  return jsonResponse(200, nlohmann::ordered_json::object());
}

namespace {

// A delegation's outcome: these words around the name of the machine it went to.
std::pair<std::string, std::string> delegatedWords(const std::string& identifier, const std::string& repo) {
  // The sentence is split around the machine's name so that place can hand both halves to the
  // store along with the claim, while delegatedOutcome joins them here: "ENG-12", "acme/api" and
  // box-b give "delegated ENG-12 to box-b (acme/api)".
  return {fmt::format("delegated {} to ", identifier), fmt::format(" ({})", repo)};
}
constexpr const char* kUnnamedMachine = "a machine";

Millis eventMillis(const protocol::Event& ev) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ev.At.time_since_epoch()).count();
}

std::string eventBody(const protocol::Event& ev) {
  protocol::Event body = ev;
  // Zeroed so the stored body never carries an ID of its own.
  body.ID = 0;  // the store's to give
  return protocol::encode(body);
}

}  // namespace

std::string delegatedOutcome(const std::string& identifier, const routing::Route& r) {
  auto [before, after] = delegatedWords(identifier, r.repo);
  return before + (r.machine_name.empty() ? kUnnamedMachine : r.machine_name) + after;
}

Result<Id> Service::appendEvent(Id org_id, Id machine_id, const protocol::Event& ev, const std::string& delivery,
                                const std::string& outcome) {
  auto id = store_.appendEvent(org_id, machine_id, ev.Kind, eventBody(ev), eventMillis(ev), delivery, outcome);
  if (!id) return fail(id.error());
  // An id of 0 back from the store means this delivery's event was already written for the
  // machine; appended logs that and skips the metric.
  return appended(machine_id, ev.Kind, *id);
}

Id Service::appended(Id machine_id, const std::string& kind, Id id) {
  if (id == 0) {
    kep::log::printf("[relay] machine {} had this delivery's {} event already: not written again", machine_id, kind);
    return id;
  }
  metrics_.eventAppended(kind);
  return id;
}

int runningJobs(const protocol::Status& st) {
  // Only jobs whose status is exactly "running" count.
  return static_cast<int>(
      std::count_if(st.Jobs.begin(), st.Jobs.end(), [](const protocol::JobStatus& j) { return j.Status == "running"; }));
}

Result<Placement> Service::place(Id org_id, const std::string& ref, const routing::Work& work,
                                 const std::vector<store::Repo>* repos, const protocol::Event* ev,
                                 const std::string& delivery) {
  const Millis now = nowMillis();
  Result<std::vector<store::Repo>> read;
  // A caller placing many pieces of work can pass the repositories it already read; otherwise they
  // are read here and kept alive in read.
  if (repos == nullptr) {
    read = store_.repos(org_id);
    if (!read) return fail(read.error());
    repos = &*read;
  }
  std::vector<routing::RepoEntry> entries;
  for (const auto& r : *repos) entries.push_back({r.name, r.alias, r.teams, r.default_for});
  Placement out;
  out.route = routing::chooseRepository(work, entries);
  // Without a repository, the route's problem is returned and no lease is claimed.
  if (out.route.repo.empty()) return out;
  const Millis ttl = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.lease_ttl).count();
  std::optional<store::WorkEvent> event;
  if (ev != nullptr) {
    // The event starts with the outcome text empty and kUnnamedMachine as the name; the delegation
    // halves are filled in only when there is a delivery.
    event = store::WorkEvent{ev->Kind, eventBody(*ev), eventMillis(*ev), delivery, "", "", kUnnamedMachine};
    if (!delivery.empty()) std::tie(event->outcome_before, event->outcome_after) = delegatedWords(ev->Issue, out.route.repo);
  }
  // One store call picks the best machine, with online meaning polled in the last 90 s, claims the
  // ref's lease and writes the event.
  auto work_claim = store_.claimForWork(org_id, out.route.repo, now - routing::kOnlineMillis, ref, now, now - ttl,
                                        event ? &*event : nullptr);
  if (!work_claim) return fail(work_claim.error());
  const auto& best = work_claim->machine;
  routing::settleMachine(out.route, best ? best->id : 0, best ? best->name : "");
  // With no machine for the repository, the route carries settleMachine's problem and leased stays
  // false.
  if (!out.route.resolved) return out;
  out.online = now - best->last_poll <= routing::kOnlineMillis;
  const store::LeaseClaim* c = &work_claim->claim;
  // When the lease is refused, the route is redirected to the lease's holder, and online is judged
  // by the holder's last_seen instead of the best machine's last_poll.
  if (!c->granted) {
    // The ref is being built already: its holder keeps it.
    out.route.machine_id = c->lease.machine_id;
    out.route.machine_name = c->lease.machine_name;
    out.online = now - c->lease.holder_last_seen <= routing::kOnlineMillis;
  }
  out.leased = true;
  if (ev != nullptr) {
    // The event is attributed to the machine the route ends on, which is the holder when the lease
    // was refused.
    out.event_id = appended(out.route.machine_id, ev->Kind, work_claim->event_id);
    if (!delivery.empty()) out.outcome = delegatedOutcome(ev->Issue, out.route);
  }
  return out;
}

}  // namespace kep::relayd::service
