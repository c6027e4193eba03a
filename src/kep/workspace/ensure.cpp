#include "kep/workspace/workspace.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "kep/base/fs.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "kep/workspace/git.h"
#include "kep/workspace/hooks.h"

namespace kep::workspace {

namespace {

bool refExists(const Context& ctx, const std::string& repo, const std::string& ref) {
  shell::Options opts;
  opts.allow_exit = true;
  auto r = shell::Run(ctx, "git", {"-C", repo, "rev-parse", "--verify", "--quiet", ref}, opts);
  return r.ok() && r.exit_code == 0;
}

bool anyEntry(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The worktree for branch at dir: reused when anything is there, else checked out from the
// local branch, from origin's branch, or detached at origin/main for the developer to branch.
Result<void> ensureWorktree(const Context& ctx, const config::Config& cfg, const std::string& dir,
                            const std::string& branch,
                            std::optional<std::chrono::steady_clock::time_point>& fetched_at) {
  if (auto r = fetchOneAtATime(ctx, {"-C", cfg.Repo, "fetch", "--quiet", "origin"}); !r) return r;
  fetched_at = std::chrono::steady_clock::now();
  if (anyEntry(dir)) return {};
  if (auto r = fs::mkdirAll(cfg.WorktreesDir, 0755); !r) return r;
  if (refExists(ctx, cfg.Repo, "refs/heads/" + branch)) {
    return changeWorktreesOneAtATime(ctx, {"-C", cfg.Repo, "worktree", "add", dir, branch});
  }
  if (refExists(ctx, cfg.Repo, "refs/remotes/origin/" + branch)) {
    return changeWorktreesOneAtATime(ctx, {"-C", cfg.Repo, "worktree", "add", "-b", branch, dir, "origin/" + branch});
  }
  return changeWorktreesOneAtATime(ctx, {"-C", cfg.Repo, "worktree", "add", "--detach", dir, "origin/main"});
}

// Key and Dir of an identifier's workspace. The folder is made absolute so that a relative
// worktrees setting means the same folder to this process and to `git -C <Repo>`.
Workspace baseWorkspace(const config::Config& cfg, const std::string& identifier) {
  Workspace ws;
  ws.Key = text::lower(identifier);
  ws.Dir = fs::absolute(fs::join(cfg.WorktreesDir, ws.Key));
  return ws;
}

}  // namespace

Result<Workspace> Ensure(const Context& ctx, const config::Config& cfg, const std::string& identifier,
                         const std::string& title, int slot) {
  if (auto r = text::requirePlainIdentifier("identifier", identifier); !r) return fail(r.error());
  Workspace ws = baseWorkspace(cfg, identifier);
  ws.Slot = slot;
  ws.Branch = ResolveBranch(ctx, cfg.Repo, identifier, title);

  if (auto r = ensureWorktree(ctx, cfg, ws.Dir, ws.Branch, ws.FetchedAt); !r) return fail(r.error());

  auto vars = runHook(ctx, cfg, ws, identifier, "setup");
  if (!vars) return fail(vars.error());
  ws.Env = std::move(*vars);
  for (auto& [name, value] : kepVariables(cfg, ws, identifier)) ws.Env[name] = value;

  std::string bin = fs::join(cfg.Repo, ".kep/bin");
  if (fs::isDir(bin)) {
    const char* path = std::getenv("PATH");
    ws.Env["PATH"] = bin + ":" + (path ? path : "");
  }

  log::printf("[workspace] ready {} dir={} branch={} slot={}", identifier, ws.Dir, ws.Branch, ws.Slot);
  return ws;
}

Result<void> Remove(const Context& ctx, const config::Config& cfg, const std::string& identifier) {
  if (auto r = text::requirePlainIdentifier("identifier", identifier); !r) return r;
  Workspace ws = baseWorkspace(cfg, identifier);

  if (auto r = runHook(ctx, cfg, ws, identifier, "teardown"); !r) {
    log::printf("[workspace] teardown {}: {}", identifier, r.error());
  }
  (void)changeWorktreesOneAtATime(ctx, {"-C", cfg.Repo, "worktree", "remove", "--force", ws.Dir},
                                  /*allow_exit=*/true);
  // What the fetches before the stages left for git to tidy (their own maintenance is off).
  maintainRepository(ctx, cfg.Repo);
  log::printf("[workspace] removed {}", identifier);
  return {};
}

}  // namespace kep::workspace
