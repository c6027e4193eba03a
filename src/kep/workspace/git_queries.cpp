#include "kep/workspace/workspace.h"

#include <chrono>
#include <climits>

#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "kep/workspace/git.h"

namespace kep::workspace {

int CommitsAhead(const Context& ctx, const Workspace& ws) {
  shell::Options opts;
  opts.timeout = kGitTimeLimit;
  auto r = shell::Run(ctx, "git", {"-C", ws.Dir, "rev-list", "--count", "origin/main..HEAD"}, opts);
  if (!r.ok()) return 0;
  auto n = text::parseInt(text::trim(r.out));
  if (!n || *n < 0 || *n > INT_MAX) return 0;
  return static_cast<int>(*n);
}

bool ConflictsWithMain(const Context& ctx, const Workspace& ws, std::chrono::milliseconds fresh) {
  bool fetched = ws.FetchedAt && std::chrono::steady_clock::now() - *ws.FetchedAt < fresh;
  if (!fetched) {
    if (!fetchOneAtATime(ctx, {"-C", ws.Dir, "fetch", "--quiet", "origin", "main"})) return false;
  }
  shell::Options merge;
  merge.allow_exit = true;
  auto r = shell::Run(ctx, "git", {"-C", ws.Dir, "merge-tree", "--write-tree", "--name-only", "HEAD", "origin/main"},
                      merge);
  // git exits 1 for a clean computation with conflicts; anything else says nothing about them.
  return r.ok() && r.exit_code == 1;
}

}  // namespace kep::workspace
