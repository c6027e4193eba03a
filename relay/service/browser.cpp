// The pages a person's browser sees: the device sign-in (through Linear's sign-in) and the
// app's install. Both go to Linear and come back by redirects alone.

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "relay/service/service.h"
#include "relay/web/pages.h"

namespace kep::relayd::service {
namespace {

constexpr std::string_view kSessionCookie = "kep_relay_session";
constexpr std::string_view kFlowCookie = "kep_relay_flow";
constexpr Millis kSessionMillis = 12LL * 3600 * 1000;
constexpr Millis kFlowMillis = 10LL * 60 * 1000;

std::string cookieValue(const Request& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (text::lower(h.name) != "cookie") continue;
    for (auto part : text::split(h.value, ";")) {
      std::string_view p = text::trim(part);
      if (p.size() > name.size() && p.substr(0, name.size()) == name && p[name.size()] == '=') {
        return std::string(p.substr(name.size() + 1));
      }
    }
  }
  return {};
}

bool isHex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string formField(const Request& req, std::string_view name) {
  for (auto& [k, v] : server::parseForm(req.body)) {
    if (k == name) return v;
  }
  return {};
}

// "ABCDEFGH" from what a person typed ("abcd-efgh", "ABCD EFGH"); empty when it cannot be a code.
std::string normalizeCode(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '-' || c == ' ') continue;
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (u < 'A' || u > 'Z') return {};
    out.push_back(u);
  }
  return out.size() == 8 ? out : std::string();
}

std::string shown(std::string_view code) { return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4)); }

}  // namespace

Response Service::page(int status, std::string html) {
  Response r = Response::text(status, std::move(html), "text/html; charset=utf-8");
  r.with("Content-Security-Policy", web::kContentSecurityPolicy)
      .with("X-Content-Type-Options", "nosniff")
      .with("X-Frame-Options", "DENY")
      .with("Referrer-Policy", "no-referrer")
      .with("Cache-Control", "no-store");
  return r;
}

std::string Service::cookie(std::string_view name, std::string_view value, int max_age_seconds) const {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax{}", name, value, max_age_seconds,
                     cfg_.https() ? "; Secure" : "");
}

std::optional<store::Person> Service::browserPerson(const Request& req, std::string* session_id) {
  std::string sid = cookieValue(req, kSessionCookie);
  if (!isHex(sid, 64)) return std::nullopt;
  auto s = store_.webSession(crypto::sha256Hex(sid));
  if (!s || !*s || (*s)->expires_at < nowMillis()) return std::nullopt;
  auto p = store_.person((*s)->person_id);
  if (!p || !*p) return std::nullopt;
  if (session_id != nullptr) *session_id = sid;
  return **p;
}

Response Service::startOAuth(const Request& req, const std::string& purpose, const std::string& user_code) {
  std::string flow = cookieValue(req, kFlowCookie);
  if (!isHex(flow, 32)) flow = crypto::randomHex(16);
  const std::string state = crypto::randomHex(32);
  store::OAuthState st{purpose, user_code, crypto::sha256Hex(flow), nowMillis()};
  if (auto r = store_.saveOAuthState(crypto::sha256Hex(state), st); !r) {
    store::logFailure(r.error());
    return page(503, web::message("Try again", "The relay cannot reach its store right now. Try again in a minute."));
  }
  // The PKCE verifier is derived from the state with the relay's key: nothing to store.
  const std::string challenge = crypto::pkceChallenge(sealer_.derive("pkce", state));
  const bool as_app = purpose == "install";
  Response r = page(302, web::message("Signing in", "Taking you to Linear…"));
  r.with("Location", linear::authorizeURL(app_, as_app ? linear::kAppScopes : linear::kSignInScope, state, challenge, as_app));
  r.with("Set-Cookie", cookie(kFlowCookie, flow, static_cast<int>(kFlowMillis / 1000)));
  return r;
}

Response Service::devicePage(const Request& req) {
  auto raw = req.param("code");
  if (!raw || raw->empty()) return page(200, web::deviceForm(""));
  const auto now_steady = Clock::now();
  if (auto wait = code_guesses_.blocked(req.remote, now_steady)) {
    auto secs = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(*wait).count() + 1);
    kep::log::printf("[relay] too many wrong sign-in codes from {}", req.remote);
    Response r = page(429, web::message("Too many tries", "Too many wrong codes from this address. Wait a minute, then try again."));
    r.with("Retry-After", std::to_string(secs));
    return r;
  }
  const std::string code = normalizeCode(*raw);
  std::optional<store::DeviceCode> dev;
  if (!code.empty()) {
    auto found = store_.deviceByUserCode(code);
    if (!found) return page(503, web::message("Try again", "The relay cannot reach its store right now."));
    dev = *found;
  }
  if (!dev) {
    code_guesses_.fail(req.remote, now_steady);
    return page(404, web::deviceForm("That code is not valid. Check the code kep login shows, or run kep login again."));
  }
  if (dev->status == "denied") return page(410, web::message("Sign-in denied", "This sign-in was denied. Run kep login again to start over."));
  if (dev->status != "pending") return page(410, web::message("Code already used", "This code was already used. Run kep login again for a new one."));
  if (dev->expires_at <= nowMillis()) return page(410, web::message("Code expired", "This code has expired. Run kep login again for a new one."));

  std::string sid;
  auto person = browserPerson(req, &sid);
  if (!person) return startOAuth(req, "device", code);
  auto org = store_.organization(person->org_id);
  if (!org || !*org) return page(503, web::message("Try again", "The relay cannot reach its store right now."));
  web::Approval a;
  a.user_code = shown(code);
  a.person_name = person->name;
  a.person_email = person->email;
  a.org_name = (*org)->name;
  a.installed = (*org)->installed;
  a.csrf = sealer_.derive("csrf", sid);
  a.install_url = cfg_.public_url + "/linear/install";
  return page(200, web::deviceApprove(a));
}

Response Service::deviceDecide(const Request& req) {
  std::string sid;
  auto person = browserPerson(req, &sid);
  const std::string csrf = formField(req, "csrf");
  if (!person || !crypto::constantTimeEqual(csrf, sealer_.derive("csrf", sid))) {
    kep::log::printf("[relay] refused a device decision without a valid session and form token from {}", req.remote);
    return page(403, web::message("Form expired", "This form expired or did not come from this relay. Open the link kep login showed again."));
  }
  const auto now_steady = Clock::now();
  if (auto wait = code_guesses_.blocked(req.remote, now_steady)) {
    Response r = page(429, web::message("Too many tries", "Too many wrong codes from this address. Wait a minute, then try again."));
    r.with("Retry-After", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*wait).count() + 1));
    return r;
  }
  const std::string code = normalizeCode(formField(req, "code"));
  const std::string decision = formField(req, "decision");
  if (decision != "approve" && decision != "deny") return page(400, web::message("Bad request", "Choose Approve or Deny."));
  auto org = store_.organization(person->org_id);
  if (!org || !*org) return page(503, web::message("Try again", "The relay cannot reach its store right now."));
  if (decision == "approve" && !(*org)->installed) {
    return page(409, web::message("App not installed", "The kep app is not installed in " + (*org)->name +
                                                           " yet. An admin must open " + cfg_.public_url +
                                                           "/linear/install first."));
  }
  auto done = code.empty() ? Result<bool>(false) : store_.decideDevice(code, person->id, decision == "approve", nowMillis());
  if (!done) return page(503, web::message("Try again", "The relay cannot reach its store right now."));
  if (!*done) {
    code_guesses_.fail(req.remote, now_steady);
    return page(410, web::message("Code not valid", "This code is not waiting for approval any more (used, denied or expired). Run kep login again."));
  }
  kep::log::printf("[relay] {} {} a machine sign-in in {}", text::printable(person->email),
                   decision == "approve" ? "approved" : "denied", text::printable((*org)->name));
  if (decision == "deny") return page(200, web::message("Sign-in denied", "The machine was not signed in. You can close this page."));
  return page(200, web::message("Machine signed in", "kep on your machine is signed in as " + person->email +
                                                         ". You can close this page."));
}

Response Service::install(const Request& req) { return startOAuth(req, "install", ""); }

Response Service::callback(const Request& req) {
  auto bad = [&](std::string_view why) {
    kep::log::printf("[relay] refused a Linear sign-in callback from {}: {}", req.remote, why);
    return page(400, web::message("Sign-in failed", "This sign-in link is not valid, expired or was already used. Start again from the page that sent you to Linear."));
  };
  auto state = req.param("state");
  if (!state || state->empty() || state->size() > 128) return bad("no state");
  auto st = store_.takeOAuthState(crypto::sha256Hex(*state));
  if (!st) return page(503, web::message("Try again", "The relay cannot reach its store right now."));
  if (!*st) return bad("unknown state");
  if ((*st)->created_at < nowMillis() - kFlowMillis) return bad("expired state");
  // The state is bound to the browser that started the flow: a link made in one browser
  // and opened in another (a forged sign-in) does not complete.
  if (!crypto::constantTimeEqual(crypto::sha256Hex(cookieValue(req, kFlowCookie)), (*st)->browser)) {
    return bad("state of another browser");
  }
  if (auto err = req.param("error")) {
    return page(400, web::message("Not authorized", "Linear did not authorize the sign-in (" + *err + "). Start again."));
  }
  auto code = req.param("code");
  if (!code || code->empty() || code->size() > 2048) return bad("no code");
  const Context ctx = Context::background();
  auto tokens = linear::exchangeCode(ctx, linear_http_, app_, *code, sealer_.derive("pkce", *state));
  if (!tokens) {
    kep::log::printf("[relay] {}", tokens.error());
    return page(502, web::message("Sign-in failed", "Linear did not accept the sign-in. Start again."));
  }
  auto who = linear::viewer(ctx, linear_http_, app_, tokens->access_token);
  if (!who) {
    kep::log::printf("[relay] {}", who.error());
    return page(502, web::message("Sign-in failed", "Linear did not say who signed in. Start again."));
  }
  const Millis now = nowMillis();
  auto org = store_.upsertOrganization(who->org_id, who->org_name, who->org_url_key, now);
  if (!org) return page(503, web::message("Try again", "The relay cannot reach its store right now."));

  if ((*st)->purpose == "install") {
    auto access = sealer_.seal(tokens->access_token, "access:" + org->linear_id);
    auto refresh = sealer_.seal(tokens->refresh_token, "refresh:" + org->linear_id);
    if (!access || !refresh) return page(500, web::message("Install failed", "The relay could not keep the app's tokens."));
    const Millis expires = tokens->expires_in > 0 ? now + tokens->expires_in * 1000 : 0;
    if (auto r = store_.saveInstall(org->id, who->id, *access, *refresh, expires, now); !r) {
      return page(503, web::message("Try again", "The relay cannot reach its store right now."));
    }
    tokens_.forget(org->id);
    kep::log::printf("[relay] the app was installed in {}", text::printable(org->name));
    return page(200, web::message("kep is installed", "The kep app is installed in " + org->name +
                                                          ". Developers can now sign their machines in with kep login."));
  }

  auto person = store_.upsertPerson(org->id, who->id, who->name, who->email, who->url, now);
  if (!person) return page(503, web::message("Try again", "The relay cannot reach its store right now."));
  const std::string sid = crypto::randomHex(32);
  if (auto r = store_.saveWebSession(crypto::sha256Hex(sid), store::WebSession{person->id, now + kSessionMillis}); !r) {
    return page(503, web::message("Try again", "The relay cannot reach its store right now."));
  }
  Response r = page(302, web::message("Signed in", "Taking you back…"));
  // A dashboard sign-in carries the page it came from (always one of the dashboard's own).
  const bool to_dashboard = (*st)->purpose == "dashboard" && text::startsWith((*st)->user_code, "/dashboard");
  r.with("Location", to_dashboard ? (*st)->user_code : "/device?code=" + shown((*st)->user_code));
  r.with("Set-Cookie", cookie(kSessionCookie, sid, static_cast<int>(kSessionMillis / 1000)));
  return r;
}

}  // namespace kep::relayd::service
