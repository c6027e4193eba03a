#pragma once

// The relay client: the one request routine `Do` with the relay's status mapping, the
// device-code sign-in, and the operations the program uses. One Client is built per command
// and shared by every task without a lock: it holds no mutable state once the token is set.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/base/http.h"
#include "kep/protocol/json.h"
#include "kep/protocol/records.h"

namespace kep::relay {

// Shared errors, recognised by identity through any wrapping (kep::is).
// "not signed in to the relay: run `kep login`"
extern const Error ErrNotSignedIn;
// "your kep access is suspended"
extern const Error ErrSuspended;

// "the login code expired; run `kep login` again": an expired, denied or timed-out code.
extern const char* const kLoginExpiredText;

// The HTTP time-out every relay client uses.
inline constexpr Duration kTimeout = std::chrono::seconds(60);

// A relay token we accept: 1 to kMaxTokenLength bytes of printable ASCII, no spaces.
inline constexpr size_t kMaxTokenLength = 4096;
bool isValidToken(std::string_view token);

// Percent-encodes one path segment: letters, digits and - _ . ~ $ & + : = @ stay, everything
// else (including '/') becomes %XX.
std::string escapePathSegment(std::string_view s);

// What a successful device-code sign-in yields. The token is a secret: never log it.
struct LoginResult {
  std::string Token;
  std::optional<protocol::Me> Me;  // absent when the relay sent none
};

class Client {
 public:
  // base_url: the relay URL; a trailing slash is dropped. token: empty when signed out.
  Client(std::string base_url, std::string token, Duration timeout = kTimeout);

  const std::string& BaseURL() const { return base_url_; }
  const std::string& Token() const { return token_; }
  // Set before any task shares the client (login hands the new token over this way).
  void SetToken(std::string token) { token_ = std::move(token); }

  // The request routine. body: the encoded JSON request, or nullopt for none (then no
  // Content-Type is sent). Returns the body of a success (status < 300). 401 gives
  // ErrNotSignedIn, 403 ErrSuspended, any other status of 300 or more
  // "relay <method> <path>: <error member or status line>"; transport failures (no
  // connection, time-out, cancelled context) come back unchanged.
  Result<std::string> Do(const Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<std::string>& body) const;

  // Do with typed records: Req is encoded as the body, Ans decoded from the answer.
  template <class Ans, class Req>
  Result<Ans> Call(const Context& ctx, std::string_view method, std::string_view path,
                   const Req& request) const {
    auto body = Do(ctx, method, path, protocol::encode(request));
    if (!body) return fail(body.error());
    return protocol::decode<Ans>(*body);
  }
  template <class Ans>
  Result<Ans> Call(const Context& ctx, std::string_view method, std::string_view path) const {
    auto body = Do(ctx, method, path, std::nullopt);
    if (!body) return fail(body.error());
    return protocol::decode<Ans>(*body);
  }

  // The device-code flow: POST /v1/device, show(start) once, then poll /v1/device/token
  // every max(interval, minimum poll interval), and once at the expiry at the latest, until approved, expired, denied, out of time
  // (kLoginExpiredText) or cancelled (the context's error). Sent without a token.
  Result<LoginResult> Login(const Context& ctx,
                            const std::function<void(const protocol::DeviceStart&)>& show) const;

  // GET /v1/events?after=<after>: the events after the cursor (a long poll).
  Result<std::vector<protocol::Event>> Events(const Context& ctx, std::int64_t after) const;
  // POST /v1/leases/<ref>: ask for the lease on an issue or "PROJECT:<id>".
  Result<protocol::Lease> Claim(const Context& ctx, std::string_view ref) const;
  // DELETE /v1/leases/<ref>.
  Result<void> Release(const Context& ctx, std::string_view ref) const;
  // POST /v1/dispatch/<ref>: route a slice to the repository that should build it.
  Result<protocol::Dispatch> Dispatch(const Context& ctx, std::string_view ref) const;
  // POST /v1/linear/setup: have the relay create the teams' states and labels.
  Result<std::vector<protocol::TeamSetup>> SetupTeams(const Context& ctx,
                                                      const std::vector<std::string>& team_ids) const;

  // GET /v1/me.
  Result<protocol::Me> GetMe(const Context& ctx) const;
  // POST /v1/hello.
  Result<protocol::Me> SayHello(const Context& ctx, const protocol::Hello& hello) const;
  // POST /v1/logout with {}; the answer is ignored.
  Result<void> Logout(const Context& ctx) const;
  // POST /v1/status: the dashboard report; the answer is ignored.
  Result<void> ReportStatus(const Context& ctx, const protocol::Status& status) const;
  // GET /v1/repos.
  Result<std::vector<protocol::RepoInfo>> ListRepos(const Context& ctx) const;
  // POST /v1/repos: register a repository (or, with only Repo set, look it up).
  Result<protocol::RepoHook> RegisterRepo(const Context& ctx, const protocol::RepoRegistration& reg) const;

  // Test seam: the floor under the relay's poll interval (2 s in the product).
  void setMinPollInterval(Duration d) { min_poll_interval_ = d; }

 private:
  Result<std::string> send(const Context& ctx, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body, bool with_token) const;

  std::string base_url_;
  std::string token_;
  http::Client http_;
  Duration min_poll_interval_ = std::chrono::seconds(2);
};

}  // namespace kep::relay
