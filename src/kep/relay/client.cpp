#include "kep/relay/client.h"

#include <algorithm>

#include "kep/base/text.h"

namespace kep::relay {

const Error ErrNotSignedIn = Error::sentinel("not signed in to the relay: run `kep login`");
const Error ErrSuspended = Error::sentinel("your kep access is suspended");
const char* const kLoginExpiredText = "the login code expired; run `kep login` again";

namespace {

constexpr std::string_view kEmptyObject = "{}";

// Relay-given second counts are clamped to three years so the clock arithmetic cannot overflow.
std::chrono::seconds relaySeconds(long long n) {
  return std::chrono::seconds(std::clamp(n, 0LL, 100'000'000LL));
}

// The `error` member of a failure answer, or empty when the body is not such an object.
std::string errorMember(const std::string& body) {
  auto j = protocol::parseJSON(body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("error");
  if (it == j->end()) {
    for (auto m = j->begin(); m != j->end(); ++m) {
      if (text::lower(m.key()) == "error") {
        it = m;
        break;
      }
    }
  }
  if (it == j->end() || !it->is_string()) return "";
  // Shown on a terminal inside a one-line error: no escape sequence or line feed passes.
  return text::printable(it->get<std::string>());
}

}  // namespace

bool isValidToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenLength) return false;
  for (char ch : token) {
    if (ch <= ' ' || ch > '~') return false;
  }
  return true;
}

std::string escapePathSegment(std::string_view s) {
  // The sub-delimiters a path segment may carry as they are; '/', '?', '#' and the rest encoded.
  return text::percentEncode(s, "$&+:=@");
}

Client::Client(std::string base_url, std::string token, Duration timeout)
    : base_url_(std::move(base_url)), token_(std::move(token)), http_(timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<std::string> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                               const std::optional<std::string>& body) const {
  return send(ctx, method, path, body, true);
}

Result<std::string> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, bool with_token) const {
  http::Request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (with_token && !token_.empty()) {
    // A stored token with a line break would add headers of its own to the request.
    if (!isValidToken(token_)) return failf("the stored relay token is malformed: run `kep login`");
    req.headers.emplace_back("Authorization", "Bearer " + token_);
  }

  auto resp = http_.Do(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status == 401) return fail(ErrNotSignedIn);
  if (resp->status == 403) return fail(ErrSuspended);
  if (resp->status < 300) return std::move(resp->body);

  std::string why = errorMember(resp->body);
  if (why.empty()) why = resp->status_line;
  return failf("relay {} {}: {}", method, path, why);
}

Result<LoginResult> Client::Login(const Context& ctx,
                                  const std::function<void(const protocol::DeviceStart&)>& show) const {
  auto start_body = send(ctx, "POST", "/v1/device", std::string(kEmptyObject), false);
  if (!start_body) return fail(start_body.error());
  auto start = protocol::decode<protocol::DeviceStart>(*start_body);
  if (!start) return fail(start.error());
  if (show) show(*start);

  const auto deadline = Clock::now() + relaySeconds(start->ExpiresIn);
  const Duration interval = std::max<Duration>(relaySeconds(start->IntervalSeconds), min_poll_interval_);
  const std::string poll_body = protocol::ordered_json{{"deviceCode", start->DeviceCode}}.dump(
      -1, ' ', false, protocol::ordered_json::error_handler_t::replace);

  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    // A relay interval longer than the code's life would otherwise outlast the code itself.
    const Duration wait = std::min<Duration>(interval, deadline - now);
    if (!ctx.sleepFor(wait)) return fail(ctx.err().value_or(ErrCanceled));
    auto body = send(ctx, "POST", "/v1/device/token", poll_body, false);
    if (!body) return fail(body.error());
    auto tok = protocol::decode<protocol::DeviceToken>(*body);
    if (!tok) return fail(tok.error());
    if (tok->Status == "approved") {
      // The token goes into the state file and every later request's headers: anything but a
      // sane bearer token is refused before it is kept (and never shown: it is a secret).
      if (!tok->Token.empty() && !isValidToken(tok->Token)) {
        return failf("the relay sent a malformed token ({} bytes; want printable ASCII without spaces, at most {})",
                     tok->Token.size(), kMaxTokenLength);
      }
      return LoginResult{std::move(tok->Token), std::move(tok->Me)};
    }
    if (tok->Status == "expired" || tok->Status == "denied") break;
  }
  return fail(Error(kLoginExpiredText));
}

Result<std::vector<protocol::Event>> Client::Events(const Context& ctx, std::int64_t after) const {
  auto r = Call<protocol::Events>(ctx, "GET", fmt::format("/v1/events?after={}", after));
  if (!r) return fail(r.error());
  return std::move(r->Events);
}

Result<protocol::Lease> Client::Claim(const Context& ctx, std::string_view ref) const {
  auto body = Do(ctx, "POST", "/v1/leases/" + escapePathSegment(ref), std::string(kEmptyObject));
  if (!body) return fail(body.error());
  return protocol::decode<protocol::Lease>(*body);
}

Result<void> Client::Release(const Context& ctx, std::string_view ref) const {
  auto body = Do(ctx, "DELETE", "/v1/leases/" + escapePathSegment(ref), std::nullopt);
  if (!body) return fail(body.error());
  return {};
}

Result<protocol::Dispatch> Client::Dispatch(const Context& ctx, std::string_view ref) const {
  auto body = Do(ctx, "POST", "/v1/dispatch/" + escapePathSegment(ref), std::string(kEmptyObject));
  if (!body) return fail(body.error());
  return protocol::decode<protocol::Dispatch>(*body);
}

Result<std::vector<protocol::TeamSetup>> Client::SetupTeams(const Context& ctx,
                                                            const std::vector<std::string>& team_ids) const {
  auto r = Call<protocol::SetupResponse>(ctx, "POST", "/v1/linear/setup", protocol::SetupRequest{team_ids});
  if (!r) return fail(r.error());
  return std::move(r->Teams);
}

Result<protocol::Me> Client::GetMe(const Context& ctx) const { return Call<protocol::Me>(ctx, "GET", "/v1/me"); }

Result<protocol::Me> Client::SayHello(const Context& ctx, const protocol::Hello& hello) const {
  return Call<protocol::Me>(ctx, "POST", "/v1/hello", hello);
}

Result<void> Client::Logout(const Context& ctx) const {
  auto body = Do(ctx, "POST", "/v1/logout", std::string(kEmptyObject));
  if (!body) return fail(body.error());
  return {};
}

Result<void> Client::ReportStatus(const Context& ctx, const protocol::Status& status) const {
  auto body = Do(ctx, "POST", "/v1/status", protocol::encode(status));
  if (!body) return fail(body.error());
  return {};
}

Result<std::vector<protocol::RepoInfo>> Client::ListRepos(const Context& ctx) const {
  auto r = Call<protocol::Repos>(ctx, "GET", "/v1/repos");
  if (!r) return fail(r.error());
  return std::move(r->Repos);
}

Result<protocol::RepoHook> Client::RegisterRepo(const Context& ctx, const protocol::RepoRegistration& reg) const {
  return Call<protocol::RepoHook>(ctx, "POST", "/v1/repos", reg);
}

}  // namespace kep::relay
