// The developer's stages: building the plan on the issue's branch, and merging main into it.
#include <functional>

#include <fmt/format.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/statemachine/names.h"
#include "sandbox/agent/stages.h"
#include "sandbox/agent/union_merge.h"

namespace kep::sandbox::agent {

namespace sm = kep::statemachine;

namespace {

// Commits are made under the stand-in's own name whatever the machine's git identity is.
const std::vector<std::string> kIdentity = {"-c", "user.name=kep sandbox agent", "-c",
                                            "user.email=sandbox-agent@kep.invalid"};

// Puts the -c settings before the subcommand, where git reads them. {"commit","-q"} becomes
// {"-c","user.name=…","-c","user.email=…","commit","-q"}, and Player::git then puts -C cwd_ in
// front of that.
std::vector<std::string> withIdentity(std::vector<std::string> args) {
  args.insert(args.begin(), kIdentity.begin(), kIdentity.end());
  return args;
}

Result<std::string> currentBranch(Player& play) {
  // rev-parse --abbrev-ref prints HEAD when the worktree is detached, which checkoutBranch tests
  // for.
  auto head = play.git({"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return fail(head.error());
  return std::string(text::trim(head->out));
}

// Puts the worktree on the issue's branch: the one it is on, else the named one (created
// from where the worktree stands, origin/main, when it does not exist yet).
Result<std::string> checkoutBranch(StageRun& run) {
  auto cur = currentBranch(run.play);
  if (!cur) return fail(cur.error());
  // When the worktree is already on a branch, that branch is used even if it differs from
  // run.branch.
  if (*cur != "HEAD") return *cur;
  if (run.branch.empty()) return failf("the worktree is detached and no branch was named (KEP_BRANCH is empty)");
  // The name comes from the environment and lands in git's argument list.
  if (run.branch.front() == '-') return failf("branch name {} starts with a dash", text::quote(run.branch));
  // allow_exit lets a missing branch come back as a nonzero exit instead of an error. Exit 0 means
  // the branch exists and is checked out; otherwise -b creates it at the current commit.
  auto exists = run.play.git({"rev-parse", "--verify", "--quiet", "refs/heads/" + run.branch}, true);
  if (!exists) return fail(exists.error());
  auto co = exists->exit_code == 0 ? run.play.git({"checkout", "-q", run.branch})
                                   : run.play.git({"checkout", "-q", "-b", run.branch});
  if (!co) return fail(co.error());
  return run.branch;
}

// Adds a line to a file of the worktree, reading it first when it is there. The line is made
// from the number of "- pass" lines already in the file plus one; that number is returned.
Result<int> appendLine(Player& play, const std::string& rel, const std::string& header,
                       const std::function<std::string(int)>& make_line) {
  std::string content;
  // existed decides both the text the file starts with and whether the write is narrated as Edit
  // or Write.
  const bool existed = fs::exists(fs::join(play.cwd(), rel));
  if (existed) {
    auto old = play.readFile(rel);
    if (!old) return fail(old.error());
    content = *old;
    // Adds a final newline when one is missing, so the appended line starts on its own line.
    if (!content.empty() && content.back() != '\n') content += '\n';
  } else {
    content = header;
  }
  // A file holding its header and two "- pass" lines gives pass 3. CHANGES.md lines do not start
  // with "- pass ", so its count stays 1, and its line maker ignores the count anyway.
  int pass = 1;
  for (const auto& l : text::split(content, "\n")) {
    if (text::startsWith(l, "- pass ")) ++pass;
  }
  content += make_line(pass) + "\n";
  if (auto w = play.writeFile(rel, content, existed); !w) return fail(w.error());
  return pass;
}

}  // namespace

// The issue moves to In Progress before the worktree is touched. Then come the branch, the notes
// commit, the label, the state and the comment. Any failing step returns at once and leaves the
// earlier changes in place.
Result<Outcome> developer(StageRun& run, LinearIssue& issue) {
  const std::string title = plainTitle(issue);
  run.play.say(fmt::format("Building {} per the plan.", issue.Identifier));
  if (auto st = run.play.setState(issue, std::string(sm::kStateInProgress)); !st) return fail(st.error());
  auto branch = checkoutBranch(run);
  if (!branch) return fail(branch.error());

  const std::string why = run.prompt.return_trip ? "addressing the last findings" : "first build";
  // The notes file for VEL-12 is work/vel-12.md; each pass appends a line saying why it ran.
  const std::string key = text::lower(issue.Identifier);
  // The identifier becomes a file name in the worktree.
  if (auto ok = text::requirePlainIdentifier("issue identifier", key); !ok) return fail(ok.error());
  auto pass = appendLine(run.play, "work/" + key + ".md", fmt::format("# {}: {}\n\n", issue.Identifier, title),
                         [&](int n) { return fmt::format("- pass {}: {}", n, why); });
  if (!pass) return fail(pass.error());
  // With the shared-file marker, which applies to the developer stage unless it is qualified, the
  // issue is also appended to CHANGES.md, one file that every marked issue writes to.
  if (run.marked("shared-file", {"developer"})) {
    const std::string line = fmt::format("- {}: {}", issue.Identifier, title);
    if (auto w = appendLine(run.play, "CHANGES.md", "# Changes\n\n", [&](int) { return line; }); !w) {
      return fail(w.error());
    }
  }
  // add -A stages every change in the worktree, including new notes files.
  if (auto a = run.play.git({"add", "-A"}); !a) return fail(a.error());
  // The commit message reads like "VEL-12: Fix login (pass 2)".
  if (auto c = run.play.git(withIdentity({"commit", "-q", "-m", fmt::format("{}: {} (pass {})", issue.Identifier, title, *pass)}));
      !c) {
    return fail(c.error());
  }
  auto sha = run.play.git({"rev-parse", "--short", "HEAD"});
  if (!sha) return fail(sha.error());

  // changes-requested is cleared after the commit. The issue moves to In Review unless
  // run.contradicts() holds.
  if (auto r = run.play.removeLabel(issue, std::string(sm::kLabelChangesRequested)); !r) return fail(r.error());
  if (!run.contradicts()) {
    if (auto st = run.play.setState(issue, std::string(sm::kStateInReview)); !st) return fail(st.error());
  }
  std::string report = fmt::format("**Built** on `{}` at {} (pass {}). The gate is green.", *branch,
                                   std::string(text::trim(sha->out)), *pass);
  if (run.prompt.return_trip) report += "\n\nEvery finding of the last report is addressed in this pass.";
  if (auto c = run.play.comment(issue, report); !c) return fail(c.error());
  return Outcome{.outcome = std::string(sm::kOutcomeBuilt),
                 .summary = fmt::format("{} is built on {} and committed; it is In Review for QA.", issue.Identifier,
                                        *branch)};
}

// Merges origin/main into the issue's branch. Each conflicting file is settled with unionResolve
// and staged, then the merge commit is made and the branch is pushed.
Result<Outcome> update(StageRun& run, LinearIssue& issue) {
  run.play.say(fmt::format("Merging origin/main into the branch of {}.", issue.Identifier));
  auto branch = checkoutBranch(run);
  if (!branch) return fail(branch.error());
  if (auto f = run.play.git({"fetch", "origin", "main"}); !f) return fail(f.error());
  // allow_exit lets a conflicted merge, which exits nonzero, be handled below instead of failing
  // the call.
  auto merge = run.play.git(withIdentity({"merge", "--no-edit", "origin/main"}), true);
  if (!merge) return fail(merge.error());
  std::size_t resolved = 0;
  if (merge->exit_code != 0) {
    // --diff-filter=U lists only the unmerged paths.
    auto conflicted = run.play.git({"diff", "--name-only", "--diff-filter=U"});
    if (!conflicted) return fail(conflicted.error());
    for (const auto& raw : text::split(conflicted->out, "\n")) {
      const std::string file(text::trim(raw));
      if (file.empty()) continue;
      auto content = run.play.readFile(file);
      if (!content) return fail(content.error());
      if (auto w = run.play.writeFile(file, unionResolve(*content), true); !w) return fail(w.error());
      if (auto a = run.play.git({"add", "--", file}); !a) return fail(a.error());
      ++resolved;
    }
    // A nonzero merge with no unmerged files is some other failure, reported with git's stderr.
    if (resolved == 0) return failf("git merge failed without conflicting files: {}", text::trim(merge->err));
    // --no-edit keeps the merge message git prepared.
    if (auto c = run.play.git(withIdentity({"commit", "-q", "--no-edit"})); !c) return fail(c.error());
  }
  // The push runs whether or not there were conflicts.
  if (auto p = run.play.git({"push", "-q", "origin", *branch}); !p) return fail(p.error());
  if (auto r = run.play.removeLabel(issue, std::string(sm::kLabelChangesRequested)); !r) return fail(r.error());
  if (!run.contradicts()) {
    if (auto st = run.play.setState(issue, std::string(sm::kStateInReview)); !st) return fail(st.error());
  }
  if (auto c = run.play.comment(issue, fmt::format("**Merged `origin/main`** into `{}`; {} conflicting file(s) "
                                                   "resolved as the architect decided. The gate is green.",
                                                   *branch, resolved));
      !c) {
    return fail(c.error());
  }
  // Reported as built, like the developer stage. resolved counts files: two conflicting files give
  // "(2 conflict(s) resolved".
  return Outcome{.outcome = std::string(sm::kOutcomeBuilt),
                 .summary = fmt::format("Merged main into {} ({} conflict(s) resolved, both changes kept); back In "
                                        "Review.",
                                        *branch, resolved)};
}

}  // namespace kep::sandbox::agent
