#include "sandbox/server/relay_host.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "sandbox/server/core.h"

namespace kep::sandbox::server {
namespace {

namespace rs = relayd::server;
namespace svc = relayd::service;

// The path and query of an http://host:port URL.
std::string targetOf(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// Headers a hop sets for itself: never passed on. Host is: the stand-ins refuse names other
// than loopback ones, so a web page rebinding its own name to 127.0.0.1 can't drive them.
bool hopHeader(std::string_view name) {
  const std::string n = text::lower(name);
  return n == "content-length" || n == "connection" || n == "transfer-encoding" || n == "keep-alive" ||
         n == "upgrade";
}

// "A1B2-C3D4" or "a1b2c3d4" as the relay keeps user codes.
std::string plainUserCode(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (c != '-' && c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<RelayHost>> RelayHost::start(Core& core, const std::string& standins_url) {
  std::unique_ptr<RelayHost> host(new RelayHost(core));
  const Options& o = core.options();
  const auto colon = standins_url.rfind(':');
  host->standins_host_ = "127.0.0.1";
  host->standins_port_ = std::stoi(standins_url.substr(colon + 1));

  if (!o.stateFile.empty()) {
    host->data_dir_ = o.stateFile + ".relay";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kep-sandbox-relay.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return failf("making a folder for the relay's database: {}", std::strerror(errno));
    host->data_dir_ = pattern;
    host->own_dir_ = true;
  }

  relayd::config::Config c;
  c.listen_host = "127.0.0.1";
  c.listen_port = static_cast<std::uint16_t>(o.port);
  c.data_dir = host->data_dir_;
  c.sqlite_path = host->data_dir_ + "/relay.db";
  c.secret_key_file = host->data_dir_ + "/secret.key";
  core.read([&](World& w) {
    c.linear_client_id = w.linearApp.clientId;
    c.linear_client_secret = w.linearApp.clientSecret;
    c.linear_webhook_secret = w.linearApp.webhookSecret;
  });
  c.linear_url = standins_url + "/linear";
  c.linear_api_url = standins_url + "/linear";
  c.linear_mcp_url = standins_url + "/linear/mcp";
  c.poll_hold = std::max<std::chrono::milliseconds>(o.pollHold, std::chrono::milliseconds(1));
  c.device_interval_seconds = o.deviceInterval;
  c.device_ttl = std::chrono::seconds(std::max(1, o.deviceExpiresIn));
  c.shutdown_grace = std::chrono::seconds(1);
  // Forwarded requests and Linear calls of the sandbox's own stand-ins share the workers.
  c.workers = 8;

  relayd::Embedding e;
  RelayHost* self = host.get();
  e.fallback = [self](rs::Request req, rs::Responder reply) { self->forward(std::move(req), std::move(reply)); };
  e.device_polled = [self](const std::string& code) { return self->devicePolled(code); };
  e.intercept = [self](const rs::Request& req) { return self->intercept(req); };
  auto relay = relayd::Relay::start(c, std::move(e));
  if (!relay) return fail(relay.error());
  host->relay_ = std::move(*relay);
  host->live_ = host->relay_.get();
  // A relay without the app still serves (sign-ins, the dashboard's install state); a person
  // can install it by hand later. Tokens that expire at once (--linear-token-ttl 0s) end here.
  if (auto r = host->install(); !r) {
    log::printf("[sandbox] installing the relay's Linear app: {}; install it at {}/linear/install", r.error(),
                host->url());
  }
  return host;
}

RelayHost::~RelayHost() { stop(); }

std::string RelayHost::url() const { return relay_->url(); }

int RelayHost::port() const {
  const std::string a = relay_->address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

void RelayHost::stop() {
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    // Forwarded requests end once the stand-ins stop (the server stops them first); a minute
    // bounds a stand-in that never answers.
    idle_.wait_for(lock, std::chrono::minutes(1), [&] { return forwarding_ == 0; });
  }
  if (relay_) relay_->stop();
  if (own_dir_ && !data_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
    own_dir_ = false;
  }
}

// The admin's install, as a browser makes it: the relay's install page sends it to Linear's
// authorize page, which approves at once and sends it back to the relay's callback, which must
// see the cookie the install page set.
Result<void> RelayHost::install() {
  auto installed = [&]() -> Result<bool> {
    auto orgs = store().organizations();
    if (!orgs) return fail(orgs.error());
    return std::any_of(orgs->begin(), orgs->end(), [](const auto& o) { return o.installed; });
  };
  auto done = installed();
  if (!done) return fail(done.error());
  if (*done) return {};

  httplib::Client relay("127.0.0.1", port());
  httplib::Client linear(standins_host_, standins_port_);
  for (auto* c : {&relay, &linear}) {
    c->set_connection_timeout(std::chrono::seconds(5));
    c->set_read_timeout(std::chrono::seconds(30));
    c->set_url_encode(false);
  }
  auto start = relay.Get("/linear/install");
  if (!start || start->status != 302) return failf("the install page answered {}", start ? start->status : 0);
  std::string cookies;
  for (auto [it, end] = start->headers.equal_range("Set-Cookie"); it != end; ++it) {
    if (!cookies.empty()) cookies += "; ";
    cookies += it->second.substr(0, it->second.find(';'));
  }
  auto authorize = linear.Get(targetOf(start->get_header_value("Location")));
  if (!authorize || authorize->status != 302) {
    return failf("Linear's authorize page answered {}", authorize ? authorize->status : 0);
  }
  auto back = relay.Get(targetOf(authorize->get_header_value("Location")), {{"Cookie", cookies}});
  if (!back || back->status >= 400) return failf("the relay's callback answered {}", back ? back->status : 0);
  done = installed();
  if (!done) return fail(done.error());
  if (!*done) return failf("the callback did not install the app");
  log::line("[sandbox] the relay's Linear app is installed");
  return {};
}

Result<std::pair<relayd::store::Id, relayd::store::Id>> RelayHost::principal() {
  {
    std::lock_guard lock(mu_);
    if (principal_) return *principal_;
  }
  // The workspace stays the relay's after an uninstall: its machines and people remain, so
  // once found the two ids hold for the sandbox's life.
  Identity id = core_.read([](World& w) { return w.identity; });
  auto org = store().organizationByLinearId(id.orgId);
  if (!org) return fail(org.error());
  if (!*org) return failf("the relay's Linear app was never installed");
  auto person = store().upsertPerson((*org)->id, id.linearId, id.linearName, id.email, id.linearUrl, svc::nowMillis());
  if (!person) return fail(person.error());
  std::lock_guard lock(mu_);
  principal_ = std::pair{(*org)->id, person->id};
  return *principal_;
}

bool RelayHost::devicePolled(const std::string& user_code) {
  if (live_.load() == nullptr) return false;  // a poll before start() returned
  const int after = core_.options().approveAfterPolls;
  {
    std::lock_guard lock(mu_);
    const int polls = ++device_polls_[user_code];
    if (after <= 0 || polls < after) return false;
  }
  return decideDevice(user_code, "approve").has_value();
}

Result<std::string> RelayHost::decideDevice(const std::string& user_code, const std::string& outcome) {
  std::string code = plainUserCode(user_code);
  if (code.empty()) {
    std::vector<std::string> waiting;
    std::lock_guard lock(mu_);
    for (const auto& [c, polls] : device_polls_) {
      auto d = store().deviceByUserCode(c);
      if (d && *d && (*d)->status == "pending" && (*d)->expires_at > svc::nowMillis()) waiting.push_back(c);
    }
    if (waiting.size() > 1) return failf("several sign-ins wait: name the userCode");
    if (waiting.empty()) return failf("no sign-in waits");
    code = waiting.front();
  }
  auto who = principal();
  if (!who) return fail(who.error());
  auto decided = store().decideDevice(code, who->second, outcome == "approve", svc::nowMillis());
  if (!decided) return fail(decided.error());
  if (!*decided) return failf("no sign-in waits for {}", code);
  std::lock_guard lock(mu_);
  device_polls_.erase(code);
  return code.substr(0, 4) + "-" + code.substr(4);
}

void RelayHost::setDispatchFault(nlohmann::json fault) {
  std::lock_guard lock(mu_);
  dispatch_fault_ = std::move(fault);
}

std::optional<rs::Response> RelayHost::intercept(const rs::Request& req) {
  constexpr std::string_view kDispatch = "/v1/dispatch/";
  if (req.method != "POST" || !text::startsWith(req.path, kDispatch)) return std::nullopt;
  nlohmann::json fault;
  {
    std::lock_guard lock(mu_);
    fault = dispatch_fault_;
  }
  if (!fault.is_object()) return std::nullopt;
  if (auto answer = fault.find("answer"); answer != fault.end()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::parse(answer->dump());
    if (out.is_object() && !out.contains("ref")) {
      out["ref"] = rs::percentDecode(req.path.substr(kDispatch.size())).value_or("");
    }
    return svc::jsonResponse(200, out);
  }
  const int status = std::clamp(fault.value("httpStatus", 503), 400, 599);
  return svc::errorResponse(status, fault.value("error", std::string("dispatch is down")));
}

void RelayHost::forward(rs::Request req, rs::Responder reply) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return reply(svc::errorResponse(503, "the sandbox is stopping"));
    ++forwarding_;
  }
  // A thread per request: a stand-in may hold its answer (a held pull request, a control call
  // waiting for its webhooks to be handled), and the relay's workers must stay free meanwhile.
  std::thread([this, req = std::move(req), reply = std::move(reply)] {
    httplib::Client c(standins_host_, standins_port_);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(120));
    c.set_url_encode(false);
    httplib::Request out;
    out.method = req.method;
    out.path = req.path + (req.query.empty() ? "" : "?" + req.query);
    for (const auto& h : req.headers) {
      if (!hopHeader(h.name)) out.headers.emplace(h.name, h.value);
    }
    out.body = req.body;
    auto res = c.send(out);
    if (!res) {
      reply(svc::errorResponse(502, "the sandbox's stand-ins did not answer"));
    } else {
      rs::Response answer;
      answer.status = res->status;
      for (const auto& [name, value] : res->headers) {
        if (!hopHeader(name) && text::lower(name) != "host") answer.headers.push_back({name, value});
      }
      answer.body = std::move(res->body);
      reply(std::move(answer));
    }
    std::lock_guard lock(mu_);
    --forwarding_;
    idle_.notify_all();
  }).detach();
}

}  // namespace kep::sandbox::server
