#include "relay/linear/oauth.h"

#include "kep/base/json_read.h"
#include "kep/base/text.h"

namespace kep::relayd::linear {
namespace {

std::string formValue(std::string_view v) { return text::percentEncode(v); }

// Linear's own words for a refusal ("invalid_grant: the code has expired"), never the body whole.
std::string refusal(const http::Response& res) {
  auto j = jsonread::parse(res.body);
  std::string what;
  if (j && j->is_object()) {
    auto decoded = jsonread::decode([&] {
      std::string err = jsonread::text(*j, "error");
      std::string desc = jsonread::text(*j, "error_description");
      if (err.empty()) {
        const auto& errors = jsonread::list(*j, "errors");
        if (!errors.empty() && errors[0].is_object()) err = jsonread::text(errors[0], "message");
      }
      return desc.empty() ? err : err + ": " + desc;
    });
    if (decoded) what = *decoded;
  }
  if (what.empty()) what = res.status_line;
  return text::oneLine(what.substr(0, 300));
}

}  // namespace

std::string authorizeURL(const App& app, std::string_view scope, std::string_view state, std::string_view challenge,
                         bool as_app) {
  std::string url = app.linear_url + "/oauth/authorize?client_id=" + formValue(app.client_id) +
                    "&redirect_uri=" + formValue(app.redirect_uri) + "&response_type=code&scope=" +
                    formValue(scope) + "&state=" + formValue(state) + "&code_challenge=" + formValue(challenge) +
                    "&code_challenge_method=S256";
  if (as_app) url += "&actor=app";
  return url;
}

namespace {

// POST <api>/oauth/token with a grant. `refused` (when given) is set when Linear answered about
// the grant itself with a 4xx, as opposed to being unreachable or having a bad moment.
Result<Tokens> tokenGrant(const Context& ctx, const http::Client& client, const App& app, const std::string& grant,
                          std::string_view refusing, bool* refused) {
  http::Request req;
  req.method = "POST";
  req.url = app.api_url + "/oauth/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = grant + "&client_id=" + formValue(app.client_id) + "&client_secret=" + formValue(app.client_secret);
  auto res = client.Do(ctx, req);
  if (!res) return fail(wrap(res.error(), "reaching Linear's token endpoint"));
  if (res->status != 200) {
    // invalid_grant and its kin are 4xx; a 429 or a 5xx may pass.
    if (refused != nullptr) *refused = res->status >= 400 && res->status < 500 && res->status != 429;
    return failf("Linear refused {} ({})", refusing, refusal(*res));
  }
  auto j = jsonread::parse(res->body);
  if (!j) return failf("Linear's token answer is not JSON");
  auto tokens = jsonread::decode([&] {
    return Tokens{jsonread::text(*j, "access_token"), jsonread::text(*j, "refresh_token"),
                  jsonread::integer(*j, "expires_in")};
  });
  if (!tokens) return fail(wrap(tokens.error(), "reading Linear's token answer"));
  if (tokens->access_token.empty()) return failf("Linear's token answer holds no access token");
  return *tokens;
}

}  // namespace

Result<Tokens> exchangeCode(const Context& ctx, const http::Client& client, const App& app, std::string_view code,
                            std::string_view verifier) {
  return tokenGrant(ctx, client, app,
                    "grant_type=authorization_code&code=" + formValue(code) + "&redirect_uri=" +
                        formValue(app.redirect_uri) + "&code_verifier=" + formValue(verifier),
                    "the sign-in", nullptr);
}

Result<Tokens> refreshTokens(const Context& ctx, const http::Client& client, const App& app,
                             std::string_view refresh_token, bool* refused) {
  *refused = false;
  auto tokens = tokenGrant(ctx, client, app, "grant_type=refresh_token&refresh_token=" + formValue(refresh_token),
                           "to refresh the app's token", refused);
  if (!tokens) return tokens;
  // Unconfirmed whether every refresh rotates the refresh token: keep the old one when no new
  // one came.
  if (tokens->refresh_token.empty()) tokens->refresh_token = std::string(refresh_token);
  return tokens;
}

std::string Answer::problem() const {
  if (body.is_object()) {
    auto it = body.find("errors");
    if (it != body.end() && it->is_array() && !it->empty()) {
      const auto& first = (*it)[0];
      std::string msg = first.is_object() && first.contains("message") && first["message"].is_string()
                            ? first["message"].get<std::string>()
                            : "error";
      return text::oneLine(msg.substr(0, 300));
    }
    if (status == 200 && body.contains("data")) return {};
  }
  return status == 200 ? "the answer holds no data" : fmt::format("HTTP {}", status);
}

Result<Answer> graphql(const Context& ctx, const http::Client& client, const App& app, std::string_view access_token,
                       std::string_view query, const nlohmann::json& variables) {
  http::Request req;
  req.method = "POST";
  req.url = app.api_url + "/graphql";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(access_token)}};
  nlohmann::json body = {{"query", query}, {"variables", variables.is_null() ? nlohmann::json::object() : variables}};
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto res = client.Do(ctx, req);
  if (!res) return fail(wrap(res.error(), "calling Linear"));
  Answer a;
  a.status = res->status;
  auto j = jsonread::parse(res->body);
  if (j) a.body = std::move(*j);
  return a;
}

Result<Viewer> viewer(const Context& ctx, const http::Client& client, const App& app, std::string_view access_token) {
  http::Request req;
  req.method = "POST";
  req.url = app.api_url + "/graphql";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(access_token)}};
  req.body = R"({"query":"query { viewer { id name email url organization { id name urlKey } } }"})";
  auto res = client.Do(ctx, req);
  if (!res) return fail(wrap(res.error(), "asking Linear who signed in"));
  if (res->status != 200) return failf("asking Linear who signed in: {}", refusal(*res));
  auto j = jsonread::parse(res->body);
  if (!j) return failf("asking Linear who signed in: the answer is not JSON");
  auto v = jsonread::decode([&] {
    const auto& errors = jsonread::list(*j, "errors");
    if (!errors.empty()) throw jsonread::DecodeError(errors[0].is_object() ? jsonread::text(errors[0], "message") : "error");
    const auto& viewer = jsonread::object(jsonread::object(*j, "data"), "viewer");
    const auto& org = jsonread::object(viewer, "organization");
    return Viewer{jsonread::text(viewer, "id"),  jsonread::text(viewer, "name"), jsonread::text(viewer, "email"),
                  jsonread::text(viewer, "url"), jsonread::text(org, "id"),      jsonread::text(org, "name"),
                  jsonread::text(org, "urlKey")};
  });
  if (!v) return fail(wrap(v.error(), "asking Linear who signed in"));
  if (v->id.empty() || v->org_id.empty()) return failf("asking Linear who signed in: no viewer or organization");
  return *v;
}

}  // namespace kep::relayd::linear
