#include "relay/service/check.h"

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kep/base/check_report.h"
#include "kep/base/fs.h"
#include "kep/base/http.h"
#include "kep/base/text.h"
#include "relay/service/app.h"
#include "relay/store/crypto.h"
#include "relay/store/pg.h"

namespace kep::relayd {
namespace {

constexpr auto kLinearTimeout = std::chrono::seconds(20);

using Report = CheckReport;

std::string hostOf(const std::string& url) {
  std::string_view rest = url;
  rest.remove_prefix(rest.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.rfind(':') == std::string_view::npos ? rest.size() : rest.rfind(':')));
}

bool loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || text::startsWith(host, "127.");
}

void publicURL(const config::Config& cfg, Report& out) {
  if (cfg.https()) {
    out.ok(fmt::format("Public URL: {} (webhooks at {}/webhooks/linear, sign-in back at {}/linear/callback)",
                       cfg.public_url, cfg.public_url, cfg.public_url));
    return;
  }
  if (loopback(hostOf(cfg.public_url))) {
    out.ok(fmt::format("Public URL: {} is plain http on this host: for trying the relay out, not for a team",
                       cfg.public_url));
    return;
  }
  out.problem(fmt::format("Public URL: {} is plain http: Linear and GitHub must reach the relay over https "
                          "(set KEP_RELAY_TLS_CERT and KEP_RELAY_TLS_KEY, or put a TLS proxy in front)",
                          cfg.public_url));
}

std::string databaseName(const config::Config& cfg) {
  if (!cfg.postgres_url.empty()) return store::pg::describe(cfg.postgres_url);
  return "SQLite " + text::quote(cfg.sqlite_path);
}

// The database, and with it the key: both are needed to tell whether the key reads the tokens.
void databaseAndKey(const config::Config& cfg, Report& out) {
  auto st = openStore(cfg);
  if (!st) {
    out.problem(fmt::format("Database: {}", text::oneLine(st.error().message())));
    out.problem("Secret key: not checked (the database holds the tokens it must read)");
    return;
  }
  auto version = (*st)->schemaVersion();
  if (!version) {
    out.problem(fmt::format("Database: {}: {}", databaseName(cfg), text::oneLine(version.error().message())));
    return;
  }
  out.ok(fmt::format("Database: {} answers (schema version {})", databaseName(cfg), *version));

  auto orgs = (*st)->organizations();
  if (!orgs) {
    out.problem(fmt::format("Secret key: reading the stored tokens: {}", text::oneLine(orgs.error().message())));
    return;
  }
  int sealed = 0;
  for (const auto& o : *orgs) sealed += o.access_token.empty() ? 0 : 1;
  if (!fs::exists(cfg.secret_key_file)) {
    if (sealed == 0) {
      out.ok(fmt::format("Secret key: {} does not exist yet; serve makes it (mode 0600) on its first start",
                         text::quote(cfg.secret_key_file)));
    } else {
      out.problem(fmt::format("Secret key: {} does not exist, but the database holds tokens sealed with a key: "
                              "copy the key file the other relays use (KEP_RELAY_SECRET_KEY_FILE)",
                              text::quote(cfg.secret_key_file)));
    }
    return;
  }
  auto sealer = crypto::Sealer::fromKeyFile(cfg.secret_key_file);
  if (!sealer) {
    out.problem(fmt::format("Secret key: {}", text::oneLine(sealer.error().message())));
    return;
  }
  if (auto r = checkKey(**st, *sealer, cfg.secret_key_file); !r) {
    out.problem(fmt::format("Secret key: {}", text::oneLine(r.error().message())));
    return;
  }
  out.ok(fmt::format("Secret key: {} reads the stored tokens ({} {})", text::quote(cfg.secret_key_file), sealed,
                     sealed == 1 ? "organization" : "organizations"));
}

// A POST of `body` to `url`, as both of Linear's endpoints are probed.
http::Request post(const std::string& url, std::string content_type, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", std::move(content_type)}, {"Accept", "application/json"}};
  req.body = std::move(body);
  return req;
}

// The `error` field of an OAuth error answer; empty when there is none.
std::string oauthError(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("error");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A refresh grant with a refresh token nobody was given, sent with the app's client id and
// secret. OAuth's error answers (RFC 6749 section 5.2) tell the two apart: `invalid_grant`
// (the client was accepted, the token is unknown) or `invalid_client` (the id or secret is
// wrong, usually with 401). That Linear answers this way is unconfirmed beyond the RFC: its
// documentation names the endpoint and the grants, not its error answers, so any other 4xx is
// reported with Linear's own error word for the admin to read.
void tokenEndpoint(const Context& ctx, const config::Config& cfg, const http::Client& client, Report& out) {
  // Shown without any user:password a mistyped URL may carry.
  const std::string url = text::redactURL(cfg.linear_api_url + "/oauth/token");
  auto res = client.Do(ctx, post(cfg.linear_api_url + "/oauth/token", "application/x-www-form-urlencoded",
                                 "grant_type=refresh_token&refresh_token=" + crypto::randomHex(16) +
                                     "&client_id=" + text::percentEncode(cfg.linear_client_id) +
                                     "&client_secret=" + text::percentEncode(cfg.linear_client_secret)));
  if (!res) {
    out.problem(fmt::format("Linear token endpoint: {} does not answer ({})", url, text::oneLine(res.error().message())));
    return;
  }
  const std::string error = oauthError(res->body);
  if (error == "invalid_client" || res->status == 401) {
    out.problem(fmt::format("Linear token endpoint: {} refuses LINEAR_CLIENT_ID and LINEAR_CLIENT_SECRET ({}): copy "
                            "both from the application's page in Linear's settings",
                            url, text::printable(error.empty() ? res->status_line : error)));
    return;
  }
  if (error == "invalid_grant" || error == "invalid_request") {
    out.ok(fmt::format("Linear token endpoint: {} answers and accepts the client id and secret", url));
    return;
  }
  out.problem(fmt::format("Linear token endpoint: {} answered {}{}", url, text::printable(res->status_line),
                          error.empty() ? " without an OAuth error (is KEP_RELAY_LINEAR_API_URL Linear's API?)"
                                        : " (" + text::printable(error) + ")"));
}

// An unauthenticated query: Linear's GraphQL answers it with a JSON `errors` list (and no
// data). Any JSON answer with `errors` or `data` shows the endpoint is GraphQL.
void graphqlEndpoint(const Context& ctx, const config::Config& cfg, const http::Client& client, Report& out) {
  const std::string url = text::redactURL(cfg.linear_api_url + "/graphql");
  auto res = client.Do(ctx, post(cfg.linear_api_url + "/graphql", "application/json", R"({"query":"{ __typename }"})"));
  if (!res) {
    out.problem(fmt::format("Linear GraphQL: {} does not answer ({})", url, text::oneLine(res.error().message())));
    return;
  }
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (res->status < 500 && j.is_object() && (j.contains("errors") || j.contains("data"))) {
    out.ok(fmt::format("Linear GraphQL: {} answers", url));
    return;
  }
  out.problem(fmt::format("Linear GraphQL: {} answered {} without a GraphQL answer", url,
                          text::printable(res->status_line)));
}

}  // namespace

int check(const Context& ctx, const config::Config& cfg, std::ostream& os) {
  Report out(os);
  out.ok(fmt::format("Settings: OK (listening on {}:{}{})", cfg.listen_host, cfg.listen_port,
                     cfg.tls() ? " with TLS" : ""));
  publicURL(cfg, out);
  databaseAndKey(cfg, out);
  http::GlobalInit();
  http::Client client(kLinearTimeout, 1u << 20);
  tokenEndpoint(ctx, cfg, client, out);
  graphqlEndpoint(ctx, cfg, client, out);
  return out.problems();
}

}  // namespace kep::relayd
