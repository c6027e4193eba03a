/*
 * Sends every GraphQL request to the relay's proxy and turns the answer into a result. Query reads
 * the token, posts the query and variables with a bearer header, and maps 401 and 403 to sign-in
 * and suspension errors. It then parses the envelope, and the first GraphQL error takes precedence
 * over any data. The token and owner id come from the key reader on each call, never from a cache.
 * Setup builds a fresh relay client for each call from the current token.
 */
#include "kep/linear/client.h"

#include "kep/base/text.h"
#include "kep/relay/client.h"

namespace kep::linear {

using jsonread::Json;

namespace {

// Linear's answers for the operations here are a few kilobytes; a proxy that streams far
// more is refused by the HTTP layer rather than buffered and parsed.
constexpr std::size_t kMaxAnswerBytes = 8u << 20;

// A RelayURL ending in "//" loses both slashes, so appending "/v1/linear/graphql" leaves exactly
// one slash between the parts.
std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Client::Client(const config::Config& cfg, KeyReader kv, Duration http_timeout)
    : relay_url_(withoutTrailingSlashes(cfg.RelayURL)), kv_(std::move(kv)), http_(http_timeout, kMaxAnswerBytes) {}

Result<std::string> Client::Token(const Context&) const {
  // An empty reader and an absent entry both give empty text, and both lead to the same sign-in
  // error.
  std::string token = kv_ ? kv_("relay.token") : std::string();
  if (token.empty()) return fail(Error("not signed in to the relay: run `kep login`"));
  return token;
}

Result<std::string> Client::Owner(const Context&) const {
  std::string id = kv_ ? kv_("relay.linearId") : std::string();
  if (id.empty()) return fail(Error("no Linear account linked: run `kep login`"));
  return id;
}

Result<void> Client::Query(const Context& ctx, const std::string& text, const Json& variables, Json* out) const {
  auto token = Token(ctx);
  if (!token) return fail(token.error());

  http::Request req;
  req.method = "POST";
  req.url = relay_url_ + "/v1/linear/graphql";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
  // Texts from agents may hold invalid UTF-8; it is replaced rather than failing the call.
  req.body = Json{{"query", text}, {"variables", variables}}.dump(-1, ' ', false, Json::error_handler_t::replace);

  auto resp = http_.Do(ctx, req);
  // Transport failures, such as an answer over kMaxAnswerBytes, pass through without any HTTP
  // status added.
  if (!resp) return fail(resp.error());
  // These two statuses are decided before the body is read; any other status falls through to
  // envelope parsing.
  if (resp->status == 401) return fail(Error("the relay doesn't accept this machine: run `kep login`"));
  if (resp->status == 403) return fail(Error("your kep access is suspended"));

  // The answer reduced to its data and the messages of its errors.
  struct Envelope {
    Json data;
    std::vector<std::string> errors;
  };
  auto envelope = [&]() -> Result<Envelope> {
    auto parsed = jsonread::parse(resp->body);
    if (!parsed) return fail(parsed.error());
    return jsonread::decode([&] {
      Json& j = *parsed;
      // A top level that is not an object is a decoding error, so it gets the HTTP status added
      // below.
      if (!j.is_object()) throw jsonread::DecodeError("expected a GraphQL answer object, found " + jsonread::kindOf(j));
      Envelope env;
      for (const Json& e : jsonread::list(j, "errors")) env.errors.push_back(jsonread::text(e, "message"));
      // The parsed value is local to this call, so its data can be moved out.
      env.data = std::move(j["data"]);
      return env;
    });
  }();
  // If decoding fails, the HTTP status goes into the error, e.g. a proxy error page on a 502 reads
  // as "linear via relay: HTTP 502".
  if (!envelope) return fail(wrap(envelope.error(), "linear via relay: HTTP {}", resp->status));
  // Only the first error is reported, made printable; any data sent with errors is dropped.
  if (!envelope->errors.empty()) return failf("linear: {}", text::printable(envelope->errors.front()));
  if (out != nullptr && !envelope->data.is_null()) *out = std::move(envelope->data);
  return {};
}

teamsetup::Query Client::Caller() const {
  // The lambda captures this, so the client must outlive every copy of the returned function.
  return [this](const Context& ctx, const std::string& text, const Json& variables, Json* out) {
    return Query(ctx, text, variables, out);
  };
}

Result<std::vector<protocol::TeamSetup>> Client::Setup(const Context& ctx, const std::vector<std::string>& team_ids) {
  auto token = Token(ctx);
  if (!token) return fail(token.error());
  // The relay client uses relay::kTimeout, not the timeout given to this client.
  relay::Client relay(relay_url_, *token, relay::kTimeout);
  return relay.SetupTeams(ctx, team_ids);
}

}  // namespace kep::linear
