#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/base/http.h"

#include <nlohmann/json.hpp>

// Linear's OAuth as the relay uses it: the authorize URL a browser is sent to, the code
// exchange, and who the token belongs to.
namespace kep::relayd::linear {

struct App {
  std::string linear_url;      // where people authorize: <linear_url>/oauth/authorize
  std::string api_url;         // <api_url>/oauth/token and <api_url>/graphql
  std::string client_id, client_secret;
  std::string redirect_uri;    // <public URL>/linear/callback
};

// A person signing in reads who they are; an admin installing the app grants the agent scopes.
inline constexpr std::string_view kSignInScope = "read";
inline constexpr std::string_view kAppScopes = "read,write,issues:create,comments:create,app:assignable,app:mentionable";

std::string authorizeURL(const App& app, std::string_view scope, std::string_view state, std::string_view challenge,
                         bool as_app);

struct Tokens {
  std::string access_token, refresh_token;
  std::int64_t expires_in = 0;  // seconds; 0 when Linear did not say
};

// Exchanges an authorization code (with its PKCE verifier). Errors never hold a token.
Result<Tokens> exchangeCode(const Context& ctx, const http::Client& client, const App& app, std::string_view code,
                            std::string_view verifier);

// Trades the refresh token for new tokens. `refused` is set when Linear turned the refresh
// token down (invalid_grant: revoked, or already used), as opposed to being unreachable.
Result<Tokens> refreshTokens(const Context& ctx, const http::Client& client, const App& app,
                             std::string_view refresh_token, bool* refused);

// One GraphQL call with the app's token: the HTTP status and the parsed answer (null when the
// body is not JSON). Transport failures are errors; any status is an answer.
struct Answer {
  int status = 0;
  nlohmann::json body;
  // The first of `errors` as one line, or the status line when there is no data; empty when
  // the call succeeded.
  std::string problem() const;
};
Result<Answer> graphql(const Context& ctx, const http::Client& client, const App& app, std::string_view access_token,
                       std::string_view query, const nlohmann::json& variables);

struct Viewer {
  std::string id, name, email, url;
  std::string org_id, org_name, org_url_key;
};

// `viewer` and its organization, read with the token.
Result<Viewer> viewer(const Context& ctx, const http::Client& client, const App& app, std::string_view access_token);

}  // namespace kep::relayd::linear
