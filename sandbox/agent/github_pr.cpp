#include "sandbox/agent/github_pr.h"

#include <cstdlib>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "kep/base/fs.h"
#include "kep/base/http.h"
#include "kep/base/text.h"
#include "kep/config/config.h"
#include "kep/github/client.h"
#include "kep/shell/shell.h"

namespace kep::sandbox::agent {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string apiRoot() {
  std::string root = envOr("KEP_GITHUB_API_URL");
  if (root.empty()) root = std::string(github::kDefaultAPIURL);
  if (!text::endsWith(root, "/")) root += '/';
  return root;
}

}  // namespace

Result<GitHubTarget> findGitHubTarget(const Context& ctx, const std::string& worktree) {
  GitHubTarget t{envOr("GITHUB_REPO"), envOr("GITHUB_TOKEN")};
  if (t.repo.empty() || t.token.empty()) {
    const std::string repo_root = envOr("KEP_REPO");
    if (!repo_root.empty()) {
      auto env = config::ReadEnvFile(fs::join(repo_root, ".kep/local/kep.env"));
      if (env) {
        if (t.repo.empty() && env->contains("GITHUB_REPO")) t.repo = env->at("GITHUB_REPO");
        if (t.token.empty() && env->contains("GITHUB_TOKEN")) t.token = env->at("GITHUB_TOKEN");
      }
    }
  }
  if (t.repo.empty()) {
    shell::Output out = shell::Run(ctx, "git", {"-C", worktree, "remote", "get-url", "origin"});
    static const RE2 kGitHub(R"(github\.com[:/]([^/\s]+/[^/\s]+?)(?:\.git)?/?$)");
    std::string repo;
    if (out.ok() && RE2::PartialMatch(std::string(text::trim(out.out)), kGitHub, &repo)) t.repo = repo;
  }
  if (t.repo.empty()) return failf("no GITHUB_REPO: cannot tell which GitHub repository to open the pull request in");
  if (t.token.empty()) {
    // kep's own client asks `gh auth token` for the owner, as kep does.
    config::Config cfg;
    cfg.GitHubRepo = t.repo;
    github::Client gh(cfg);
    auto tok = gh.Token(ctx);
    if (!tok) return fail(tok.error());
    t.token = *tok;
  }
  return t;
}

Result<std::string> ensurePullRequest(const Context& ctx, const GitHubTarget& target, const std::string& branch,
                                      const std::string& title, const std::string& body) {
  config::Config cfg;
  cfg.GitHubRepo = target.repo;
  cfg.GitHubToken = target.token;
  github::Client gh(cfg);
  auto open = gh.OpenPR(ctx, branch);
  if (!open) return fail(wrap(open.error(), "looking for an open pull request of {}", branch));
  if (open->has_value()) return (*open)->URL;

  http::Client client(std::chrono::seconds(30));
  http::Request req;
  req.method = "POST";
  req.url = apiRoot() + "repos/" + target.repo + "/pulls";
  req.headers = {{"Authorization", "Bearer " + target.token},
                 {"Accept", "application/vnd.github+json"},
                 {"Content-Type", "application/json"}};
  req.body = nlohmann::json{{"title", title}, {"head", branch}, {"base", "main"}, {"body", body}}.dump();
  auto resp = client.Do(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status != 201 && resp->status != 200) {
    return failf("github POST repos/{}/pulls: HTTP {}: {}", target.repo, resp->status,
                 std::string(text::trim(resp->body)).substr(0, 300));
  }
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("html_url") || !j["html_url"].is_string()) {
    return failf("github POST repos/{}/pulls: the answer has no html_url", target.repo);
  }
  return j["html_url"].get<std::string>();
}

}  // namespace kep::sandbox::agent
