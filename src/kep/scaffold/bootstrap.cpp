#include "kep/scaffold/bootstrap.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "kep/base/text.h"
#include "kep/shell/shell.h"

extern char** environ;

namespace kep::scaffold {

namespace {

using Json = nlohmann::json;

// This process's environment with GH_TOKEN replaced, so every call acts as the repo's owner
// whichever account gh would pick by itself.
std::vector<std::string> envWithToken(const std::string& token) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("GH_TOKEN=")) env.emplace_back(entry);
  }
  env.push_back("GH_TOKEN=" + token);
  return env;
}

struct Hook {
  long long id = 0;
  std::string url;
};

// GitHub's largest page, and how many pages are read at most (far more hooks than GitHub
// lets a repository have).
constexpr int kHooksPerPage = 100;
constexpr int kMostHookPages = 50;

// One page of the listing, appended to hooks; the number of entries the page held. A page
// that does not decode counts as empty; an entry without a numeric id or a textual address
// cannot be the one we look for and is passed over.
size_t decodeHooks(const std::string& out, std::vector<Hook>& hooks) {
  Json j = Json::parse(out, nullptr, false);
  if (!j.is_array()) return 0;
  for (const auto& h : j) {
    if (!h.is_object()) continue;
    auto id = h.find("id");
    auto config = h.find("config");
    if (id == h.end() || !id->is_number_integer() || config == h.end() || !config->is_object()) continue;
    auto url = config->find("url");
    if (url == config->end() || !url->is_string()) continue;
    hooks.push_back({id->get<long long>(), url->get<std::string>()});
  }
  return j.size();
}

}  // namespace

Result<std::string> GitHubWebhook(const Context& ctx, const std::string& repo, const std::string& url,
                                  const std::string& secret, const GhOptions& opts) {
  // The name becomes part of an API path: only a plain owner/name may reach it.
  static const RE2 kRepo(R"([A-Za-z0-9][A-Za-z0-9-]*/[A-Za-z0-9_.-]+)");
  if (!RE2::FullMatch(repo, kRepo) || repo.ends_with("/.") || repo.ends_with("/..")) {
    return failf("{} is not a GitHub owner/name", text::quote(repo));
  }
  const std::string owner = repo.substr(0, repo.find('/'));

  auto token = shell::Run(ctx, opts.program, {"auth", "token", "--user", owner});
  const std::string tok(text::trim(token.out));
  if (!token.ok() || tok.empty()) return failf("gh has no login for {} (run `gh auth login`)", owner);
  shell::Options with_token;
  with_token.env = envWithToken(tok);

  // Every page: a hook for this address on a later page must be updated, not doubled.
  std::vector<Hook> hooks;
  for (int page = 1; page <= kMostHookPages; ++page) {
    auto listing = shell::Run(
        ctx, opts.program,
        {"api", fmt::format("repos/{}/hooks?per_page={}&page={}", repo, kHooksPerPage, page)}, with_token);
    if (!listing.ok()) {
      return fail(wrap(*listing.error, "listing {}'s webhooks (the token needs admin on the repo)", repo));
    }
    if (decodeHooks(listing.out, hooks) < static_cast<size_t>(kHooksPerPage)) break;
  }

  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  std::vector<std::string> args = {"api"};
  std::string outcome;
  for (const auto& h : hooks) {
    if (h.url != url) continue;
    args.insert(args.end(), {"-X", "PATCH", fmt::format("repos/{}/hooks/{}", repo, h.id)});
    outcome = "updated";
    break;
  }
  if (outcome.empty()) {
    args.insert(args.end(), {"-X", "POST", "repos/" + repo + "/hooks"});
    fields["name"] = "web";
    outcome = "created";
  }
  fields["config"] = {{"url", url}, {"content_type", "json"}, {"secret", secret}, {"insecure_ssl", "0"}};
  fields["events"] = {"pull_request"};
  fields["active"] = true;
  args.insert(args.end(), {"--input", "-"});

  shell::Options send = with_token;
  send.stdin_text = fields.dump();
  auto call = shell::Run(ctx, opts.program, args, send);
  if (!call.ok()) return fail(*call.error);
  return outcome;
}

std::pair<std::string, std::string> SkeletonIssue(const Answers& a) {
  const std::string name = text::trim(a.Name).empty() ? "the project" : a.Name;
  std::string body = fmt::format(
      "The repository is empty. Before any feature, {} needs a working skeleton on the chosen stack, so every "
      "later issue has something to build, run and test.\n\n",
      name);
  body += "## Stack\n\n" + a.Stack.summary() + "\n\n";
  body += "## When this is done\n\n";
  if (!a.CheckCmd.empty()) {
    body += fmt::format("- `{}` exists and passes: typecheck, lint, format and tests, as the stack implies.\n",
                        a.CheckCmd);
  }
  for (const auto& run : a.RunCmds) {
    body += fmt::format(
        "- `{}` starts the app on `$PORT` (and a web dev server on `$WEB_PORT` if there is a frontend).\n", run);
  }
  if (!a.MigrateCmd.empty()) {
    body += fmt::format("- `{}` applies migrations against `$DATABASE_URL`, with one initial migration.\n",
                        a.MigrateCmd);
  }
  body +=
      "- One meaningful test per layer (a unit test, and an API or database test if those layers exist), so the "
      "gate proves something.\n"
      "- The README says how to install, run and test it.\n"
      "- `.kep/setup` still produces a working environment for a run (dependencies install, database "
      "reachable).\n\n";
  body +=
      "## Not in this issue\n\nAny product feature. Those come next, one issue each.\n\nSee `PROJECT.md` for the "
      "product, scope and rules.\n";
  return {"Set up the project skeleton", body};
}

}  // namespace kep::scaffold
