#include "sandbox/server/linear_oauth.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

#include "kep/base/text.h"
#include "sandbox/server/core.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/routes.h"

namespace kep::sandbox::server {
namespace {

// A code is exchanged right after its redirect; Linear's live about as long.
constexpr std::int64_t kCodeLifetimeMs = 10 * 60 * 1000;

const std::vector<std::string>& knownScopes() {
  static const std::vector<std::string> scopes = {"read",           "write",          "issues:create",
                                                  "comments:create", "timeSchedule:write", "admin",
                                                  "app:assignable",  "app:mentionable"};
  return scopes;
}

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64url(const std::string& bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Only a loopback web address may be a callback when none is configured: a code sent anywhere
// else would leave the machine.
bool allowedRedirect(const Core& core, const std::string& uri) {
  const std::string& fixed = core.options().linearRedirectURI;
  if (!fixed.empty()) return uri == fixed;
  for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!text::startsWith(uri, prefix)) continue;
    const char next = uri.size() > prefix.size() ? uri[prefix.size()] : '/';
    if (next == '/' || next == ':' || next == '?') return true;
  }
  return false;
}

std::vector<std::string> splitScopes(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s + ",") {
    if (c == ',' || c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// OAuth's error answer (RFC 6749 section 5.2).
void oauthError(httplib::Response& res, int status, std::string_view error, std::string_view description) {
  replyJSON(res, status, {{"error", error}, {"error_description", description}});
  res.set_header("Cache-Control", "no-store");
}

std::string withQuery(const std::string& uri, const std::string& query) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + query;
}

void authorize(Core& core, const httplib::Request& req, httplib::Response& res) {
  auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
  const std::string client_id = param("client_id"), redirect_uri = param("redirect_uri");
  const std::string state = param("state"), actor = param("actor");
  const std::string client = core.read([](World& w) { return w.linearApp.clientId; });
  // Without a known client and its callback there is nowhere safe to send an error to.
  if (client_id.empty() || !constantTimeEqual(client_id, client)) {
    res.status = 400;
    return res.set_content("Linear: unknown OAuth application (client_id)\n", "text/plain");
  }
  if (!allowedRedirect(core, redirect_uri)) {
    res.status = 400;
    return res.set_content("Linear: redirect_uri is not a callback of this application\n", "text/plain");
  }
  auto refuse = [&](std::string_view error, std::string_view description) {
    res.status = 302;
    std::string query = "error=" + text::percentEncode(error) + "&error_description=" + text::percentEncode(description);
    if (!state.empty()) query += "&state=" + text::percentEncode(state);
    res.set_header("Location", withQuery(redirect_uri, query));
  };
  if (param("response_type") != "code") return refuse("unsupported_response_type", "response_type must be code");
  if (state.empty()) return refuse("invalid_request", "state is required");
  if (param("code_challenge").empty() || param("code_challenge_method") != "S256") {
    return refuse("invalid_request", "a PKCE code_challenge with code_challenge_method S256 is required");
  }
  if (!actor.empty() && actor != "app" && actor != "user") return refuse("invalid_request", "actor must be app or user");
  const std::vector<std::string> scopes = splitScopes(param("scope"));
  if (scopes.empty()) return refuse("invalid_scope", "scope is required");
  for (const std::string& s : scopes) {
    if (std::find(knownScopes().begin(), knownScopes().end(), s) == knownScopes().end()) {
      return refuse("invalid_scope", "unknown scope " + s);
    }
    if (text::startsWith(s, "app:") && actor != "app") return refuse("invalid_scope", s + " needs actor=app");
  }
  OAuthCode code;
  code.code = newSecret(20);
  code.redirectURI = redirect_uri;
  code.challenge = param("code_challenge");
  code.scope = text::join(scopes, " ");
  code.actor = actor == "app" ? "app" : "user";
  code.expiresMs = unixMillis() + kCodeLifetimeMs;
  core.write([&](World& w) {
    // A signed-in admin approving an install: the app joins the workspace at once.
    if (code.actor == "app") w.linearApp.installed = true;
    std::erase_if(w.oauthCodes, [](const OAuthCode& c) { return c.expiresMs < unixMillis(); });
    w.oauthCodes.push_back(code);
  });
  res.status = 302;
  res.set_header("Location", withQuery(redirect_uri, "code=" + text::percentEncode(code.code) +
                                                         "&state=" + text::percentEncode(state)));
}

json tokenAnswer(const std::string& access, const std::string& refresh, const OAuthGrant& g, std::int64_t ttl) {
  return {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", ttl},
          {"scope", g.scope},       {"refresh_token", refresh}};
}

void token(Core& core, const httplib::Request& req, httplib::Response& res) {
  auto form = parseForm(req.body);
  // The client's credentials come in the form, as Linear documents them.
  const std::string client_id = form["client_id"], client_secret = form["client_secret"];
  const std::string grant_type = form["grant_type"];
  const std::int64_t ttl = core.options().linearTokenTTL.count();
  struct Outcome {
    int status = 200;
    json body;
  };
  Outcome out = core.write([&](World& w) -> Outcome {
    auto error = [](int status, std::string_view e, std::string_view d) {
      return Outcome{status, {{"error", e}, {"error_description", d}}};
    };
    const LinearApp& app = w.linearApp;
    if (!constantTimeEqual(client_id, app.clientId) || !constantTimeEqual(client_secret, app.clientSecret)) {
      return error(401, "invalid_client", "unknown client or wrong client secret");
    }
    const std::string access = "lin_oauth_" + newSecret(32);
    const std::string refresh = "lin_refresh_" + newSecret(32);
    const std::int64_t expires = unixMillis() + ttl * 1000;
    if (grant_type == "authorization_code") {
      auto it = std::find_if(w.oauthCodes.begin(), w.oauthCodes.end(), [&](const OAuthCode& c) {
        return constantTimeEqual(c.code, form["code"]);
      });
      if (it == w.oauthCodes.end() || it->expiresMs < unixMillis()) {
        return error(400, "invalid_grant", "the authorization code is unknown or expired");
      }
      if (it->used) {
        // A code used twice was stolen or replayed: what it gave is taken back.
        if (OAuthGrant* g = w.grant(it->grantId)) g->revoked = true;
        return error(400, "invalid_grant", "the authorization code was used already");
      }
      if (form["redirect_uri"] != it->redirectURI) {
        return error(400, "invalid_grant", "redirect_uri differs from the authorization request's");
      }
      if (form["code_verifier"].empty() || !constantTimeEqual(pkceChallenge(form["code_verifier"]), it->challenge)) {
        return error(400, "invalid_grant", "the PKCE code_verifier does not match the code_challenge");
      }
      it->used = true;
      OAuthGrant g;
      g.id = newUUID();
      g.accessHash = sha256Hex(access);
      g.refreshHash = sha256Hex(refresh);
      g.actor = it->actor;
      g.scope = it->scope;
      g.accessExpiresMs = expires;
      it->grantId = g.id;
      w.grants.push_back(g);
      return Outcome{200, tokenAnswer(access, refresh, g, ttl)};
    }
    if (grant_type == "refresh_token") {
      const std::string hash = sha256Hex(form["refresh_token"]);
      for (OAuthGrant& g : w.grants) {
        const bool current = constantTimeEqual(g.refreshHash, hash);
        const bool rotated_out = std::find(g.usedRefreshHashes.begin(), g.usedRefreshHashes.end(), hash) !=
                                 g.usedRefreshHashes.end();
        if (!current && !rotated_out) continue;
        if (g.revoked) return error(400, "invalid_grant", "the grant was revoked");
        if (rotated_out) return error(400, "invalid_grant", "the refresh token was used already");
        g.usedRefreshHashes.push_back(g.refreshHash);
        g.refreshHash = sha256Hex(refresh);
        g.accessHash = sha256Hex(access);
        g.accessExpiresMs = expires;
        return Outcome{200, tokenAnswer(access, refresh, g, ttl)};
      }
      return error(400, "invalid_grant", "unknown refresh token");
    }
    return error(400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
  });
  replyJSON(res, out.status, out.body);
  res.set_header("Cache-Control", "no-store");
}

void revoke(Core& core, const httplib::Request& req, httplib::Response& res) {
  auto form = parseForm(req.body);
  std::string tok = form["token"];
  if (tok.empty()) tok = bearerToken(req);
  if (tok.empty()) return oauthError(res, 400, "invalid_request", "no token to revoke");
  const std::string hash = sha256Hex(tok);
  core.write([&](World& w) {
    for (OAuthGrant& g : w.grants) {
      if (constantTimeEqual(g.accessHash, hash) || constantTimeEqual(g.refreshHash, hash)) g.revoked = true;
    }
  });
  // An unknown token is answered the same (RFC 7009): revoking tells nothing about tokens.
  replyJSON(res, 200, {{"success", true}});
}

}  // namespace

std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out[formDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

std::string pkceChallenge(std::string_view verifier) {
  const std::string hex = sha256Hex(verifier);
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw += static_cast<char>(hexDigit(hex[i]) * 16 + hexDigit(hex[i + 1]));
  }
  return base64url(raw);
}

std::optional<OAuthGrant> oauthCaller(Core& core, const httplib::Request& req, httplib::Response& res) {
  auto refuse = [&](std::string_view message) {
    replyJSON(res, 401,
              {{"data", nullptr},
               {"errors", json::array({{{"message", message},
                                        {"extensions", {{"code", "AUTHENTICATION_ERROR"}, {"type", "authentication error"}}}}})}});
    return std::nullopt;
  };
  const std::string tok = bearerToken(req);
  if (tok.empty()) return refuse("Authentication required, not authenticated");
  const std::string hash = sha256Hex(tok);
  auto grant = core.read([&](World& w) -> std::optional<OAuthGrant> {
    for (const OAuthGrant& g : w.grants) {
      if (constantTimeEqual(g.accessHash, hash)) return g;
    }
    return std::nullopt;
  });
  if (!grant || grant->revoked) return refuse("Authentication required, not authenticated");
  if (grant->accessExpiresMs <= unixMillis()) return refuse("Authentication required, the access token has expired");
  return grant;
}

void addLinearOAuthRoutes(httplib::Server& http, Core& core) {
  http.Get("/linear/oauth/authorize",
           [&core](const httplib::Request& req, httplib::Response& res) { authorize(core, req, res); });
  http.Post("/linear/oauth/token", [&core](const httplib::Request& req, httplib::Response& res) { token(core, req, res); });
  http.Post("/linear/oauth/revoke",
            [&core](const httplib::Request& req, httplib::Response& res) { revoke(core, req, res); });
}

}  // namespace kep::sandbox::server
