#include "kep/github/client.h"

#include <cstdlib>

#include "kep/base/text.h"
#include "kep/shell/shell.h"

namespace kep::github {

namespace {

// Pull request answers are small; anything far beyond this is not GitHub speaking.
constexpr std::size_t kMaxAnswerBytes = 16u << 20;

std::string apiRoot() {
  const char* env = std::getenv("KEP_GITHUB_API_URL");
  std::string root = (env != nullptr && *env != '\0') ? env : std::string(kDefaultAPIURL);
  if (!text::endsWith(root, "/")) root += '/';
  return root;
}

// A branch name goes into a query value: characters that would end the value or start a
// new parameter are percent-encoded; ordinary branch names ("kep/vel-12") pass unchanged.
std::string queryValue(std::string_view s) {
  return text::percentEncode(s, "/:@");
}

github::PR decodePR(const jsonread::Json& j) {
  github::PR pr;
  pr.Number = jsonread::integer(j, "number");
  pr.URL = jsonread::text(j, "html_url");
  pr.Branch = jsonread::text(jsonread::object(j, "head"), "ref");
  std::optional<bool> mergeable = jsonread::boolean(j, "mergeable");
  if (mergeable.has_value()) {
    pr.Conflicting = !*mergeable || jsonread::text(j, "mergeable_state") == "dirty";
  }
  return pr;
}

}  // namespace

Client::Client(const config::Config& cfg, Duration http_timeout)
    : repo_(cfg.GitHubRepo),
      owner_(cfg.GitHubOwner()),
      configured_token_(cfg.GitHubToken),
      api_url_(apiRoot()),
      http_(http_timeout, kMaxAnswerBytes) {}

Result<std::string> Client::Token(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!token_.empty()) return token_;
  if (!configured_token_.empty()) {
    token_ = configured_token_;
    return token_;
  }
  shell::Options opts;
  opts.timeout = std::chrono::seconds(15);
  shell::Output out = shell::Run(ctx, "gh", {"auth", "token", "--user", owner_}, opts);
  if (!out.ok()) return fail(wrap(*out.error, "no GITHUB_TOKEN and no gh login for {}", owner_));
  std::string token(text::trim(out.out));
  if (token.empty()) {
    // An empty answer would be cached and sent as "Bearer " on every request.
    return failf("no GITHUB_TOKEN and no gh login for {}: gh auth token printed no token", owner_);
  }
  token_ = std::move(token);
  return token_;
}

Result<jsonread::Json> Client::get(const Context& ctx, const std::string& path) {
  auto token = Token(ctx);
  if (!token) return fail(token.error());
  http::Request req;
  req.method = "GET";
  req.url = api_url_ + path;
  req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/vnd.github+json"}};
  auto resp = http_.Do(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return failf("github GET {}: HTTP {}", path, resp->status);
  auto parsed = jsonread::parse(resp->body);
  if (!parsed) return fail(wrap(parsed.error(), "github GET {}: decoding the answer", path));
  return std::move(*parsed);
}

Result<std::optional<github::PR>> Client::OpenPR(const Context& ctx, std::string_view branch) {
  std::string path =
      fmt::format("repos/{}/pulls?state=open&head={}:{}", repo_, queryValue(owner_), queryValue(branch));
  auto body = get(ctx, path);
  if (!body) return fail(body.error());
  auto first = jsonread::decode([&]() -> std::optional<std::int64_t> {
    if (!body->is_array()) throw jsonread::DecodeError("expected a list of pull requests, found " + jsonread::kindOf(*body));
    if (body->empty()) return std::nullopt;
    return jsonread::integer((*body)[0], "number");
  });
  if (!first) return fail(wrap(first.error(), "github GET {}: decoding the answer", path));
  if (!first->has_value()) return std::optional<github::PR>();
  auto pr = PR(ctx, **first);
  if (!pr) return fail(pr.error());
  return std::optional<github::PR>(std::move(*pr));
}

Result<github::PR> Client::PR(const Context& ctx, std::int64_t number) {
  std::string path = fmt::format("repos/{}/pulls/{}", repo_, number);
  auto body = get(ctx, path);
  if (!body) return fail(body.error());
  auto pr = jsonread::decode([&] {
    if (!body->is_object()) throw jsonread::DecodeError("expected a pull request, found " + jsonread::kindOf(*body));
    return decodePR(*body);
  });
  if (!pr) return fail(wrap(pr.error(), "github GET {}: decoding the answer", path));
  return std::move(*pr);
}

Result<Conflict> Client::Conflicting(const Context& ctx, std::string_view branch) {
  auto open = OpenPR(ctx, branch);
  if (!open) return fail(open.error());
  if (!open->has_value()) return Conflict{};
  github::PR pr = std::move(**open);
  // GitHub computes mergeability in the background after a push; until then it says null.
  for (int rereads = 0; !pr.Conflicting.has_value() && rereads < max_rechecks; ++rereads) {
    if (!ctx.sleepFor(recheck_interval)) return fail(ctx.err().value_or(ErrCanceled));
    auto again = PR(ctx, pr.Number);
    if (!again) return fail(again.error());
    pr = std::move(*again);
  }
  bool conflicting = pr.Conflicting.value_or(false);
  return Conflict{std::move(pr), conflicting};
}

}  // namespace kep::github
