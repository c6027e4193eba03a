#include "kep/cli/wizard.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <re2/re2.h>

#include "kep/base/fs.h"
#include "kep/base/http.h"
#include "kep/base/text.h"
#include "kep/config/config.h"
#include "kep/scaffold/bootstrap.h"
#include "kep/scaffold/detect.h"
#include "kep/scaffold/files.h"
#include "kep/scaffold/infer.h"
#include "kep/scaffold/registration.h"
#include "kep/shell/shell.h"
#include "kep/teamsetup/teamsetup.h"

namespace kep::cli {

namespace {

using Json = nlohmann::json;
using scaffold::Answers;
using scaffold::Stack;

constexpr const char* kDefaultLinearAPI = "https://api.linear.app/graphql";
constexpr Duration kLinearProxyTimeout = std::chrono::seconds(30);
constexpr Duration kLinearAdminTimeout = std::chrono::seconds(20);
constexpr Duration kLinearStepLimit = std::chrono::seconds(120);
constexpr Duration kGitHubLimit = std::chrono::seconds(30);
constexpr Duration kHealthTimeout = std::chrono::seconds(10);

bool blank(const std::string& s) { return text::trim(s).empty(); }

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Whether a program of that name is on the search path.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : text::split(path, ":")) {
    const std::string candidate = fs::join(dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::isDir(candidate)) return true;
  }
  return false;
}

// Every line of a multi-line text indented by two more blanks, as one remark.
std::string indented(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// A GitHub owner/name that can safely become part of an API path and a command argument.
bool validRepoName(const std::string& repo) {
  static const RE2 kRepo(R"([A-Za-z0-9][A-Za-z0-9-]*/[A-Za-z0-9_.-]+)");
  return RE2::FullMatch(repo, kRepo) && !repo.ends_with("/.") && !repo.ends_with("/..");
}

// A repository alias becomes the label repo/<alias>: one lower-case word, dots allowed (the
// default for acme/example.com is example.com).
bool validAlias(const std::string& alias) {
  static const RE2 kAlias(R"([a-z0-9][a-z0-9_.-]{0,63})");
  return RE2::FullMatch(alias, kAlias);
}

// KEP_RELAY_URL when it is set, without trailing slashes; empty text otherwise. The wizard
// asks for the address itself rather than fall back on any built-in one.
std::string relayURLSetting() {
  const char* v = std::getenv("KEP_RELAY_URL");
  if (v == nullptr || text::trim(v).empty()) return {};
  return config::RelayURLFromEnv();
}

std::string withoutTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

bool httpURL(const std::string& url) {
  static const RE2 kURL(R"(https?://[^\s/?#]+[^\s]*)");
  return RE2::FullMatch(url, kURL);
}

// "linear: <message>" for the first GraphQL error of an answer, when it has one. The message
// is outside text bound for the terminal, so it is made printable.
std::optional<Error> graphqlError(const Json& body) {
  auto e = body.find("errors");
  if (e == body.end() || !e->is_array() || e->empty()) return std::nullopt;
  const Json& first = (*e)[0];
  const bool has_message = first.is_object() && first.contains("message") && first["message"].is_string();
  return errorf("linear: {}", has_message ? text::printable(first["message"].get<std::string>())
                                          : std::string("an error without a message"));
}

// The Linear proxy's answer envelope. A status that is not a success and carries no GraphQL
// error is still a failure: an empty list would otherwise pass for "no teams".
Result<Json> decodeProxyAnswer(const http::Response& res) {
  Json body = Json::parse(res.body, nullptr, false);
  const bool envelope = body.is_object() && (body.contains("data") || body.contains("errors"));
  if (!envelope) return failf("the relay's Linear proxy didn't answer: {}", res.status_line);
  if (auto e = graphqlError(body)) return fail(*e);
  if (res.status >= 300) return failf("the relay's Linear proxy didn't answer: {}", res.status_line);
  auto d = body.find("data");
  if (d == body.end() || !d->is_object()) return failf("the relay's Linear proxy didn't answer: {}", res.status_line);
  return *d;
}

class RealRelay final : public Relay {
 public:
  explicit RealRelay(std::string url) : url_(std::move(url)) {
    while (url_.ends_with('/')) url_.pop_back();
  }

  Result<void> Health(const Context& ctx) override {
    http::Client client(kHealthTimeout);
    http::Request req;
    req.method = "GET";
    req.url = url_ + "/healthz";
    auto res = client.Do(ctx, req);
    if (!res) return fail(res.error());
    if (res->status != 200) return failf("GET /healthz answered {}", res->status_line);
    return {};
  }

  Result<relay::LoginResult> Login(const Context& ctx,
                                   const std::function<void(const protocol::DeviceStart&)>& show) override {
    return relay::Client(url_, "").Login(ctx, show);
  }
  Result<protocol::RepoHook> RegisterRepo(const Context& ctx, const std::string& token,
                                          const protocol::RepoRegistration& reg) override {
    return relay::Client(url_, token).RegisterRepo(ctx, reg);
  }
  Result<std::vector<protocol::RepoInfo>> Repos(const Context& ctx, const std::string& token) override {
    return relay::Client(url_, token).ListRepos(ctx);
  }
  Result<std::vector<protocol::TeamSetup>> SetupTeams(const Context& ctx, const std::string& token,
                                                      const std::vector<std::string>& ids) override {
    return relay::Client(url_, token).SetupTeams(ctx, ids);
  }
  Result<std::vector<Team>> Teams(const Context& ctx, const std::string& token) override {
    auto data = linear(ctx, token, "query { teams(first: 50) { nodes { id key name } } }", Json::object());
    if (!data) return fail(data.error());
    std::vector<Team> teams;
    const Json* nodes = nullptr;
    if (auto t = data->find("teams"); t != data->end() && t->is_object()) {
      if (auto n = t->find("nodes"); n != t->end() && n->is_array()) nodes = &*n;
    }
    if (nodes == nullptr) return teams;
    for (const auto& n : *nodes) {
      if (!n.is_object()) continue;
      auto field = [&](const char* k) {
        auto it = n.find(k);
        return it != n.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      teams.push_back({field("id"), field("key"), field("name")});
    }
    return teams;
  }
  Result<std::pair<std::string, std::string>> CreateIssue(const Context& ctx, const std::string& token,
                                                          const std::string& team_id, const std::string& title,
                                                          const std::string& description) override {
    Json vars = {{"input", {{"teamId", team_id}, {"title", title}, {"description", description}}}};
    auto data = linear(ctx, token,
                       "mutation($input: IssueCreateInput!) { issueCreate(input: $input) { issue { identifier url } } }",
                       vars);
    if (!data) return fail(data.error());
    const Json issue = data->value("issueCreate", Json::object()).value("issue", Json::object());
    if (!issue.is_object() || !issue.contains("identifier") || !issue["identifier"].is_string()) {
      return failf("linear: the new issue came back without an identifier");
    }
    return std::pair{issue["identifier"].get<std::string>(), issue.value("url", std::string())};
  }

 private:
  Result<Json> linear(const Context& ctx, const std::string& token, const std::string& query, const Json& vars) {
    http::Client client(kLinearProxyTimeout);
    http::Request req;
    req.method = "POST";
    req.url = url_ + "/v1/linear/graphql";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    req.body = Json{{"query", query}, {"variables", vars}}.dump();
    auto res = client.Do(ctx, req);
    if (!res) return fail(res.error());
    return decodeProxyAnswer(*res);
  }

  std::string url_;
};

void say(prompt::Prompter& p, const std::string& s) { p.say(s); }

// ---- stack ---------------------------------------------------------------------------------

struct Layer {
  std::string Stack::*field;
  const char* title;
  std::vector<std::string> options;
};

const std::vector<Layer>& layers() {
  static const std::vector<Layer> kLayers = {
      {&Stack::Language, "Language", {"TypeScript (Node)", "Go", "Python", "Ruby", "Java / Kotlin", "Rust"}},
      {&Stack::Backend,
       "Backend",
       {"Fastify (TypeScript)", "Express (TypeScript)", "NestJS", "Next.js route handlers", "Go net/http",
        "FastAPI (Python)", "Django", "Rails", "None"}},
      {&Stack::Frontend,
       "Frontend",
       {"Vite + React + TanStack Router/Query + shadcn/ui + Tailwind", "Next.js (React)", "SvelteKit", "Vue + Vite",
        "None"}},
      {&Stack::Database, "Database", {"PostgreSQL", "MySQL", "SQLite", "MongoDB", "None"}},
      {&Stack::Auth, "Authentication", {"Clerk", "Auth0", "Supabase Auth", "Better Auth", "Custom sessions", "None"}},
      {&Stack::Testing, "Testing", {"Vitest", "Jest", "go test", "pytest", "RSpec"}},
      {&Stack::PackageManager, "Package manager", {"pnpm", "npm", "yarn", "None (Go modules, uv, bundler…)"}},
  };
  return kLayers;
}

Stack typeScriptPreset() {
  Stack s;
  s.Preset = "TypeScript (the veln stack)";
  s.Language =
      "TypeScript everywhere, strict (plus noUncheckedIndexedAccess and exactOptionalPropertyTypes), Node 24, a pnpm "
      "monorepo";
  s.Backend = "Fastify with fastify-type-provider-zod; Zod at every boundary; Kysely over pg (no ORM)";
  s.Frontend = "Vite SPA with React, TanStack Router and Query, shadcn/ui and Tailwind";
  s.Database = "PostgreSQL 17, migrations with node-pg-migrate (forward-only, up and down)";
  s.Auth = "Clerk (organisations), sessions not tokens in localStorage";
  s.Testing = "Vitest; a real Postgres through Testcontainers for database tests, never mocked";
  s.PackageManager = "pnpm";
  s.Notes = {"External data is parsed with Zod at the boundary, never asserted with `as`.",
             "No `any`, no non-null `!`, no enums (use `as const` and union types).",
             "The app connects to the database as a least-privileged role; migrations run as the schema owner."};
  return s;
}

// ---- GitHub --------------------------------------------------------------------------------

void webhookStep(const Context& ctx, prompt::Prompter& p, const std::string& repo,
                 const std::optional<protocol::RepoHook>& hook) {
  if (!hook) {
    p.Say("Re-run `kep init` once the relay answers, to get this repo's webhook.");
    return;
  }
  const bool create =
      onPath("gh") && p.ConfirmAction(fmt::format("Create the pull-request webhook on {} now (with gh)?", repo), true);
  if (!create) {
    p.Say("Add it on GitHub: Settings → Webhooks → {}, JSON, Pull requests only, secret {}", hook->URL, hook->Secret);
    return;
  }
  auto [limited, cancel] = withTimeout(ctx, kGitHubLimit);
  auto outcome = scaffold::GitHubWebhook(limited, repo, hook->URL, hook->Secret);
  cancel();
  if (!outcome) {
    p.Say("✗ {}", outcome.error().message());
    p.Say("Add it by hand: Settings → Webhooks → {}, JSON, Pull requests only, secret {}", hook->URL, hook->Secret);
    return;
  }
  p.Say("✓ webhook {}", *outcome);
}

}  // namespace

std::unique_ptr<Relay> NewRelay(const std::string& base_url) { return std::make_unique<RealRelay>(base_url); }

std::string LinearAPIURLFromEnv() {
  const char* v = std::getenv("KEP_LINEAR_API_URL");
  if (v != nullptr && !text::trim(v).empty()) return std::string(text::trim(v));
  return kDefaultLinearAPI;
}

std::function<Result<void>(const Context&, const std::string&, const Json&, Json*)> LinearAdmin(std::string url,
                                                                                                std::string key) {
  auto client = std::make_shared<http::Client>(kLinearAdminTimeout);
  return [client, url = std::move(url), key = std::move(key)](const Context& ctx, const std::string& text,
                                                              const Json& variables, Json* out) -> Result<void> {
    http::Request req;
    req.method = "POST";
    req.url = url;
    // Linear takes a personal key as the whole header, without a scheme word.
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", key}};
    req.body = Json{{"query", text}, {"variables", variables}}.dump();
    auto res = client->Do(ctx, req);
    if (!res) return fail(res.error());
    Json body = Json::parse(res->body, nullptr, false);
    if (!body.is_object()) return failf("linear: HTTP {}", res->status);
    if (auto e = graphqlError(body)) return fail(*e);
    if (res->status >= 300) return failf("linear: HTTP {}", res->status);
    if (out != nullptr) {
      if (auto d = body.find("data"); d != body.end() && !d->is_null()) *out = *d;
    }
    return {};
  };
}

std::string closest(const std::vector<std::string>& options, const std::string& current) {
  const std::string cur = text::lower(current);
  if (text::trim(cur).empty()) return current;
  for (const auto& o : options) {
    std::string first = o.substr(0, o.find_first_of(" \t\n"));
    first = text::lower(first);
    if (!first.empty() && cur.find(first) != std::string::npos) return o;
  }
  return current;
}

Stack chooseLayers(prompt::Prompter& p, const Stack& current) {
  Stack s = current;
  s.Preset = "custom";
  for (const auto& layer : layers()) {
    std::string& value = s.*(layer.field);
    value = p.ChooseOrOther(layer.title, layer.options, closest(layer.options, value));
    if (layer.field == &Stack::PackageManager && value.starts_with("None")) value.clear();
  }
  return s;
}

Stack chooseNewStack(prompt::Prompter& p, const Stack& current) {
  const std::vector<std::string> options = {
      "TypeScript, the veln stack (Fastify + Kysely + Postgres, Vite/React/TanStack + shadcn, Clerk, Vitest, pnpm)",
      "Choose each layer", "Keep what I chose last time"};
  const size_t def = blank(current.Language) ? 0 : 2;
  switch (p.Choose("Start from", options, def)) {
    case 0: {
      Stack preset = typeScriptPreset();
      say(p, indented(preset.summary()));
      if (p.Confirm("Change any layer?", false)) return chooseLayers(p, preset);
      return preset;
    }
    case 1:
      return chooseLayers(p, current);
    default:
      return current;
  }
}

Result<void> ensureRepo(const Context& ctx, prompt::Prompter& p, const std::string& repo) {
  if (fs::exists(fs::join(repo, ".git"))) return {};
  p.Section("A git repository");
  if (!p.Confirm(repo + " isn't a git repository. Run `git init` here?", true)) {
    return failf("kep works on a git repository");
  }
  auto init = shell::Run(ctx, "git", {"-C", repo, "init", "-q", "-b", "main"});
  if (!init.ok()) {
    return failf("git init: {} {}", init.error ? init.error->message() : "failed", text::trim(init.out + init.err));
  }
  p.Say("✓ initialised");
  if (!onPath("gh")) {
    p.Say("Add a GitHub remote before kep opens pull requests: git remote add origin …");
    return {};
  }
  if (!p.ConfirmAction("Create its GitHub repository now (with gh)?", true)) return {};
  std::string name;
  for (;;) {
    name = p.Ask("Repository (name, or owner/name)", baseName(repo), true);
    // The name becomes a command argument: a word that starts with '-' would be read as an option.
    static const RE2 kName(R"(([A-Za-z0-9][A-Za-z0-9-]*/)?[A-Za-z0-9_.-]+)");
    if (RE2::FullMatch(name, kName) && !name.starts_with('.') && !name.starts_with('-')) break;
    p.Say("✗ {} isn't a repository name (letters, digits, '-', '_' and '.', optionally owner/ first)",
          text::quote(name));
    if (p.eof()) return {};
  }
  const bool priv = p.Choose("Visibility", {"Private", "Public"}, 0) == 0;
  auto made = shell::Run(ctx, "gh",
                         {"repo", "create", name, priv ? "--private" : "--public", "--source", repo, "--remote", "origin"});
  const std::string said(text::trim(made.out + made.err));
  if (!made.ok()) {
    p.Say("✗ gh repo create: {}", said.empty() && made.error ? made.error->message() : said);
  } else {
    p.Say("✓ {}", said);
  }
  return {};
}

std::optional<protocol::RepoHook> linearStep(const Context& parent, prompt::Prompter& p, Answers& a, Session& s) {
  auto [ctx, cancel] = withTimeout(parent, kLinearStepLimit);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  Relay& relay = *s.relay;

  std::vector<protocol::RepoInfo> registry;
  if (auto r = relay.Repos(ctx, s.Token); r) {
    registry = std::move(*r);
  } else {
    p.Say("✗ reading the relay's repo registry: {}", r.error().message());
  }
  const auto entry = scaffold::registryEntry(registry, a.GitHubRepo);
  if (entry && !entry->Teams.empty()) {
    p.Say("The relay already knows {}: alias {}, builds for {}.", a.GitHubRepo, text::quote(entry->Alias),
          text::join(entry->Teams, ", "));
  }

  std::vector<Team> visible;
  if (auto t = relay.Teams(ctx, s.Token); !t) {
    p.Say("✗ listing teams through the relay: {}", t.error().message());
  } else if (t->empty()) {
    p.Say("✗ the kep app can't see any team yet (was it installed on the relay with access to it?)");
  } else {
    visible = std::move(*t);
  }

  const auto preselected = scaffold::preselectedTeams(entry, a);
  s.teams.clear();
  if (!visible.empty()) {
    std::vector<std::string> options;
    std::vector<size_t> defs;
    for (size_t i = 0; i < visible.size(); ++i) {
      options.push_back(fmt::format("{} ({})", visible[i].Name, visible[i].Key));
      for (const auto& k : preselected) {
        if (text::lower(k) == text::lower(visible[i].Key)) {
          defs.push_back(i);
          break;
        }
      }
    }
    if (defs.empty()) defs.push_back(0);
    a.Teams.clear();
    for (size_t i : p.ChooseMany("Teams whose issues this repo builds", options, defs)) {
      s.teams.push_back(visible[i]);
      a.Teams.push_back(visible[i].Key);
    }
  } else {
    a.Teams = scaffold::parseTeamKeys(
        p.Ask("Team keys (the prefix of their issue ids), comma-separated", text::join(preselected, ","), true));
  }

  const std::string alias_default = scaffold::defaultAlias(entry, a);
  for (;;) {
    a.Alias = text::lower(p.Ask("Alias, the repo's label when a team has several repos (repo/<alias>)",
                                alias_default, true));
    if (validAlias(a.Alias) || p.eof()) break;
    p.Say("✗ {} can't be a label: one word of letters, digits, '-', '_' or '.'", text::quote(a.Alias));
  }
  a.RepoDescription = p.Ask("One line on what this repo holds, for the architect (e.g. \"the HTTP API\")",
                            scaffold::defaultRepoDescription(entry, a), false);

  protocol::RepoRegistration reg{a.GitHubRepo, a.Alias, a.RepoDescription, a.Teams, {}};
  auto changes = scaffold::settleDefaults(registry, entry, reg, [&](const scaffold::DefaultQuestion& q) {
    return p.Choose(q.Text, q.Options, q.Preselected);
  });

  auto hook = relay.RegisterRepo(ctx, s.Token, reg);
  if (!hook) {
    p.Say("✗ registering {} with the relay: {}", a.GitHubRepo, hook.error().message());
    return std::nullopt;
  }
  p.Say("✓ {} builds for {} as {}", a.GitHubRepo, text::join(hook->Teams, ", "), text::quote(hook->Alias));
  if (!hook->Label.empty()) p.Say("  Label: {}", hook->Label);

  for (const auto& change : changes) {
    if (auto r = relay.RegisterRepo(ctx, s.Token, change.Registration()); !r) {
      p.Say("✗ updating {}'s defaults: {}", change.Info.Repo, r.error().message());
    }
  }

  if (s.teams.empty()) {
    p.Say("The relay sets the teams' workflow states and labels up when kep starts (or `kep check --fix`).");
    return *hook;
  }
  std::vector<std::string> ids;
  for (const auto& t : s.teams) ids.push_back(t.ID);
  auto setups = relay.SetupTeams(ctx, s.Token, ids);
  if (!setups) {
    p.Say("✗ setting the teams up through the relay: {}", setups.error().message());
    p.Say("  `kep check --fix` tries again.");
    return *hook;
  }
  for (const auto& setup : *setups) {
    p.say(teamsetup::Summary(setup));
    if (!setup.States.empty()) p.Say("  Its states: {}", text::join(setup.States, ", "));
    const bool states_missing = std::any_of(setup.Missing.begin(), setup.Missing.end(),
                                            [](const std::string& m) { return m.starts_with("state "); });
    if (!states_missing) continue;
    p.Say("The kep app couldn't create {}'s missing workflow states. A personal API key of yours can", setup.Team);
    p.Say("(used now, for the states only, and not stored: Settings → Security & access → Personal API keys).");
    std::string key = p.Secret("Linear personal API key (empty to skip)", "", false);
    if (key.empty()) continue;
    std::string team_id = setup.TeamID;
    if (team_id.empty()) {
      for (const auto& t : s.teams)
        if (t.Key == setup.Team) team_id = t.ID;
    }
    auto direct = teamsetup::Prepare(ctx, LinearAdmin(LinearAPIURLFromEnv(), std::move(key)), team_id, true);
    if (direct.Team.empty()) direct.Team = setup.Team;
    p.say(teamsetup::Summary(direct));
    // The key goes out of scope with the caller above: it is in no record, file or log.
  }
  return *hook;
}

void ensureOrigin(const Context& ctx, prompt::Prompter& p, const std::string& repo, const std::string& github_repo) {
  shell::Options quiet;
  quiet.allow_exit = true;
  auto origin = shell::Run(ctx, "git", {"-C", repo, "remote", "get-url", "origin"}, quiet);
  if (origin.ok() && origin.exit_code == 0 && !text::trim(origin.out).empty()) return;
  p.Say("This repository has no `origin` remote: kep fetches from it, and the agents push their branches there.");
  if (!p.Confirm(fmt::format("Add {} on GitHub as origin?", github_repo), true)) {
    p.Say("Add it before `kep start`: git remote add origin <address of {}>", github_repo);
    return;
  }
  const std::vector<std::string> addresses = {fmt::format("https://github.com/{}.git", github_repo),
                                              fmt::format("git@github.com:{}.git", github_repo)};
  const std::string& address = addresses[p.Choose("Address", addresses, 0)];
  auto added = shell::Run(ctx, "git", {"-C", repo, "remote", "add", "origin", address});
  if (!added.ok()) {
    p.Say("✗ git remote add: {}", text::trim(added.err).empty() ? added.error->message() : text::trim(added.err));
    return;
  }
  p.Say("✓ origin is {}", address);
}

namespace {

// The relay address for section 6: KEP_RELAY_URL, or asked for with the remembered one as
// the default; either way one that answers as a relay. An error when none does.
Result<std::string> chooseRelay(const Context& ctx, prompt::Prompter& p, const RelayMaker& make_relay,
                                const std::string& remembered) {
  if (std::string url = relayURLSetting(); !url.empty()) {
    if (auto h = make_relay(url)->Health(ctx); !h) {
      return fail(wrap(h.error(), "no kep relay answers at {} (KEP_RELAY_URL)", url));
    }
    return url;
  }
  p.Say("kep signs in to your team's relay, the kep-relay service that receives Linear and GitHub events");
  p.Say("(the README says how to run one).");
  for (;;) {
    const std::string url =
        withoutTrailingSlashes(std::string(text::trim(p.Ask("Relay address (https://…)", remembered, true))));
    if (!httpURL(url)) {
      if (p.eof()) return failf("kep needs the relay's address (KEP_RELAY_URL) to sign in");
      p.Say("✗ {} isn't an address like https://relay.example.com", text::quote(url));
      continue;
    }
    auto h = make_relay(url)->Health(ctx);
    if (h) return url;
    p.Say("✗ no kep relay answers at {}: {}", url, h.error().message());
    if (p.eof()) return fail(wrap(h.error(), "no kep relay answers at {}", url));
  }
}

// Whether .kep/setup, as it is on disk, gives every run its own Postgres.
std::optional<bool> setupStartsPostgres(const std::string& repo) {
  auto setup = fs::readFile(fs::join(repo, ".kep/setup"));
  if (!setup) return std::nullopt;
  return text::contains(*setup, "kep-db-");
}

}  // namespace

Result<Session> Wizard(const Context& ctx, prompt::Prompter& p, const std::string& repo, const RelayMaker& make_relay,
                       bool force) {
  if (auto r = ensureRepo(ctx, p, repo); !r) return fail(r.error());

  Answers prev = scaffold::Previous(repo);
  const scaffold::Detection scan = scaffold::Detect(repo);
  Session s;
  s.Empty = scan.Empty;
  // Only read: opening a store that isn't there would create it before anything was decided.
  std::string remembered_relay;
  if (fs::exists(fs::join(repo, ".kep/local/state"))) {
    s.Token = scaffold::previousToken(repo);
    remembered_relay = scaffold::previousRelayURL(repo);
  }
  Answers a = prev;

  if (s.Empty) {
    p.Section("A new project");
    const auto documents = scaffold::ownDocuments(repo);
    if (documents.empty()) {
      p.Say("The folder is empty, so this sets up a new project: you choose the stack, and kep's first");
    } else {
      p.Say("The folder holds no code yet (only {}), so this sets up a new project: you choose the stack, and kep's first",
            text::join(documents, ", "));
    }
    p.Say("issue will build its skeleton.");
  } else {
    p.Section("Reading the existing repository");
    if (!scan.Files.empty()) p.Say("Found: {}", text::join(scan.Files, ", "));
    if (!blank(scan.Stack.Language)) say(p, indented(scan.Stack.summary()));
    std::optional<scaffold::Inference> draft;
    if (onPath("claude") &&
        p.ConfirmAction("Let Claude (Haiku, read-only) read the repo and draft the answers? A few cents of usage", true)) {
      p.Say("Reading… (up to a few minutes on a large repo)");
      auto inferred = scaffold::Infer(ctx, repo, scan);
      if (!inferred) {
        p.Say("✗ {}; continuing with the scan alone", inferred.error().message());
      } else {
        p.Say("✓ drafted. Every answer below is a suggestion: Enter keeps it.");
        draft = std::move(*inferred);
      }
    }
    a = scaffold::merge(draft, std::move(prev), scan);
  }

  // 1/9
  p.Section("1/9  The project");
  p.Say("Agents read this first, so be concrete: they plan inside it.");
  a.Name = p.Ask("Name", blank(a.Name) ? baseName(repo) : a.Name, true);
  {
    std::vector<std::string> current;
    if (!blank(a.Description)) current.push_back(a.Description);
    a.Description = text::join(p.Lines("What is it, and who is it for? (a short paragraph)", current), " ");
  }
  a.InScope = p.Lines("What does the first version do?", a.InScope);
  a.OutOfScope = p.Lines("What does it deliberately NOT do yet?", a.OutOfScope);

  // 2/9
  p.Section("2/9  The stack");
  if (s.Empty) {
    a.Stack = chooseNewStack(p, a.Stack);
  } else {
    p.Say("The stack is already decided by the code:");
    say(p, indented(a.Stack.summary()));
    if (p.Choose("", {"That's right", "Correct a layer"}, 0) == 1) a.Stack = chooseLayers(p, a.Stack);
  }
  a.Stack.Notes = p.Lines("Settled stack conventions agents must follow (e.g. \"money is never a float\")", a.Stack.Notes);

  // 3/9
  p.Section("3/9  Commands");
  const scaffold::Commands computed = scaffold::defaultCommands(a.Stack);
  p.Say("{}", s.Empty ? "They don't exist yet: the skeleton issue creates them. Agents run exactly these."
                      : "Agents run exactly these, so they must work in this repo as it is.");
  a.CheckCmd = p.Ask("Verification gate (typecheck, lint, tests)", blank(a.CheckCmd) ? computed.Check : a.CheckCmd, false);
  a.RunCmds = p.Lines("Commands that start the app for QA", a.RunCmds.empty() ? computed.Run : a.RunCmds);
  a.MigrateCmd = p.Ask("Database migrations (empty for none)", blank(a.MigrateCmd) ? computed.Migrate : a.MigrateCmd, false);

  // 4/9
  p.Section("4/9  Rules and caveats for the agents");
  p.Say("Anything a new developer would need to be told: domain rules, things never to do, compliance.");
  a.Rules = p.Lines("Project rules", a.Rules);
  a.PRCap = p.Count("Largest reviewable PR, in changed lines", a.PRCap >= 1 ? a.PRCap : 400,
                    "a number of changed lines, such as 400");

  // 5/9
  p.Section("5/9  Each run's environment");
  p.Say("Every issue gets its own git worktree. Parallel runs must never share a database.");
  const std::string db = text::lower(a.Stack.Database);
  if (db.find("postgres") != std::string::npos) {
    a.NeedsDB = p.Confirm("Give every run its own Postgres (in Docker)?", true);
  } else if (!blank(a.Stack.Database) && db != "none") {
    p.Say("Only Postgres is set up automatically; .kep/setup gets a marker to add {} yourself.", a.Stack.Database);
    a.NeedsDB = false;
  }
  // The hooks are written once and then kept: an answer that no longer matches them would
  // otherwise change nothing without a word.
  if (auto hook_db = setupStartsPostgres(repo); hook_db && *hook_db != a.NeedsDB && !force) {
    p.Say("! .kep/setup and .kep/teardown are kept as they are, so every run still {} its own Postgres.",
          *hook_db ? "gets" : "goes without");
    p.Say("  To regenerate both from this answer: rm .kep/setup .kep/teardown, then kep init --no-input");
    p.Say("  (or kep init --force, which rewrites every generated file).");
  }
  a.MaxParallel = p.Count("How many issues may run at once", a.MaxParallel >= 1 ? a.MaxParallel : 1,
                          "a whole number of runs, 1 or more");

  // 6/9
  p.Section("6/9  The relay");
  auto relay_url = chooseRelay(ctx, p, make_relay, remembered_relay);
  if (!relay_url) return fail(relay_url.error());
  s.RelayURL = *relay_url;
  p.Say("kep's relay ({}) receives Linear and GitHub events and gives this machine its work.", s.RelayURL);
  s.relay = make_relay(s.RelayURL);
  // A token goes only to the relay that issued it. One stored before relays were remembered
  // belongs to the first relay it is used with.
  if (!s.Token.empty() && !remembered_relay.empty() && remembered_relay != s.RelayURL) {
    p.Say("This project signed in to {}, not to this relay: signing in here.", remembered_relay);
    s.Token.clear();
  }
  const bool sign_in = s.Token.empty() || p.Confirm("This project is already signed in. Sign in again?", false);
  if (sign_in) {
    auto login = s.relay->Login(ctx, [&](const protocol::DeviceStart& start) {
      p.Say("Open {}", start.VerificationURL);
      p.Say("and confirm the code {}. Waiting for you to sign in…", start.UserCode);
    });
    if (!login) return fail(wrap(login.error(), "signing in to the relay"));
    s.Token = login->Token;
    if (login->Me) p.Say("✓ signed in as {} (Linear: {})", login->Me->Email, login->Me->LinearName);
  }

  // 7/9
  p.Section("7/9  The repo and its Linear teams");
  const std::string repo_default = blank(a.GitHubRepo) ? scaffold::DetectGitHubRepo(repo) : a.GitHubRepo;
  for (;;) {
    a.GitHubRepo = std::string(text::trim(p.Ask("Repository (owner/name)", repo_default, true)));
    if (validRepoName(a.GitHubRepo) || p.eof()) break;
    p.Say("✗ {} isn't owner/name (like acme/web-app)", text::quote(a.GitHubRepo));
  }
  std::optional<protocol::RepoHook> hook;
  if (validRepoName(a.GitHubRepo)) {
    hook = linearStep(ctx, p, a, s);
  } else {
    p.Say("✗ without a GitHub owner/name the relay can't register this repo; re-run `kep init` to add it.");
  }

  // 8/9
  p.Section("8/9  GitHub");
  if (validRepoName(a.GitHubRepo)) {
    ensureOrigin(ctx, p, repo, a.GitHubRepo);
    webhookStep(ctx, p, a.GitHubRepo, hook);
  }
  for (const auto& agent : scan.Agents) {
    auto missing = scaffold::missingContract(repo, agent);
    if (missing.empty()) continue;
    if (force) {
      p.Say("! .claude/agents/{}.md never mentions {}, which kep relies on: --force replaces it with kep's version.",
            agent, text::join(missing, ", "));
      continue;
    }
    p.Say("! .claude/agents/{}.md is kept, but never mentions {}, which kep relies on.", agent, text::join(missing, ", "));
    p.Say("  Add them, or run `kep init --force` to replace it with kep's version.");
  }

  // 9/9
  p.Section("9/9  Writing the project files");
  s.Answers = std::move(a);
  return s;
}

void FirstIssue(Session& s, const Context& ctx, prompt::Prompter& p) {
  if (!s.Empty) return;
  auto [title, body] = scaffold::SkeletonIssue(s.Answers);
  p.Section("The first issue");
  if (!s.Answers.FirstIssue.empty()) {
    p.Say("{} is there already (an earlier `kep init` created it): delegate it to the kep app if it hasn't run yet.",
          s.Answers.FirstIssue);
    return;
  }
  if (s.relay && !s.teams.empty() && !s.Token.empty()) {
    const Team& team = s.teams.front();
    if (p.ConfirmAction(fmt::format("Create {} in {}'s Backlog, for kep to build first?", text::quote(title), team.Key),
                        true)) {
      auto [limited, cancel] = withTimeout(ctx, kGitHubLimit);
      auto made = s.relay->CreateIssue(limited, s.Token, team.ID, title, body);
      cancel();
      if (made) {
        s.Answers.FirstIssue = made->first;
        p.Say("✓ {}  {}", made->first, made->second);
        p.Say("Start kep (`./kep start`), then delegate it to the kep app: the architect plans it, the rest builds it.");
        return;
      }
      p.Say("✗ {}", made.error().message());
    }
  }
  p.Say("Create this as the first issue in Linear, then delegate it to the kep app:");
  p.say("");
  p.Say("  Title: {}", title);
  if (body.ends_with('\n')) body.pop_back();
  for (const auto& line : text::split(body, "\n")) p.Say("  {}", line);
}

}  // namespace kep::cli
