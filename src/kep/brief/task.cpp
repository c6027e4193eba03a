#include <fmt/format.h>

#include "kep/brief/sections.h"
#include "kep/statemachine/names.h"

namespace kep::brief {

namespace sm = kep::statemachine;

namespace {

std::string architectTask(const Input& in) {
  if (in.Reason == kReasonPlanWrong) {
    return fmt::format(
        "Revise the plan for {} in place. A later stage reported that it's wrong or assumes something the "
        "codebase no longer does: read the latest developer or QA comment on the issue for the exact gap. Move "
        "it to Todo when it can be built with no further questions.",
        in.Identifier);
  }
  return fmt::format(
      "Finalize the plan for {} in place (update the existing issue, don't create a new one). Move it to Todo "
      "only when it can be built with no further questions. If it's too big for one PR, split it into a Linear "
      "project with one issue per slice (wired with blockedBy), move each ready slice to Todo, and report `split` "
      "with the slice identifiers in build order.",
      in.Identifier);
}

// The developer's closing sentence for why it runs; other reasons add nothing.
std::string_view developerReasonSentence(std::string_view reason) {
  if (reason == kReasonFirst) return "First build pass.";
  if (reason == kReasonQADefects) {
    return "Return trip: QA found defects. Read the most recent QA defect comment on the issue and address each "
           "defect explicitly in your report comment.";
  }
  if (reason == kReasonReviewChanges) {
    return "Return trip: the reviewer requested changes. Read the most recent reviewer findings comment and "
           "address each blocking finding explicitly in your report comment.";
  }
  if (reason == kReasonPlanWrong) return "The plan was revised after an earlier report; read the architect's latest comment.";
  return "";
}

std::string developerTask(const Input& in) {
  return fmt::format(
      "Implement {} on branch `{}`, per your definition: create the branch from the latest `origin/main` if it "
      "doesn't exist (the worktree is detached at it), or keep working on it if it does. Commit when the gate is "
      "green; don't push. {}",
      in.Identifier, in.Branch, developerReasonSentence(in.Reason));
}

std::string qaTask(const Input& in) {
  std::string_view conflict_note;
  if (in.Reason == kReasonConflicts) {
    conflict_note =
        " **This is after a conflict resolution:** `main` was merged in. Also check that the change that merged "
        "into main still works alongside this one, following the architect's **Conflict resolution** comment for "
        "what to re-check.";
  }
  return fmt::format(
      "Verify {} on branch `{}` against its plan, per your definition in full. Diff with `git diff "
      "origin/main...HEAD`.{}",
      in.Identifier, in.Branch, conflict_note);
}

std::string reviewerTask(const Input& in) {
  std::string pr_sentence;
  if (in.PRURL.empty()) {
    pr_sentence = "On a clean review push the branch, open the PR, and move the issue to **In PR** (not Done) per "
                  "your definition.";
  } else {
    pr_sentence = fmt::format(
        "A pull request is already open for this branch ({}): on a clean review push the branch to update it, "
        "**don't open another one**, then move the issue to **In PR** (not Done) and report that URL.",
        in.PRURL);
  }
  std::string_view conflict_note;
  if (in.Reason == kReasonConflicts) {
    conflict_note =
        " **This follows a conflict resolution:** review the merge commit against the architect's **Conflict "
        "resolution** comment as closely as the original change, and confirm the change that landed on main "
        "wasn't broken or dropped.";
  }
  return fmt::format(
      "Review {} on branch `{}`, the final gate. {}{} Never merge. A branch that is behind main but merges "
      "cleanly is fine: GitHub merges it as it is, so don't report `blocked` for that. Report `blocked` only if "
      "it conflicts with main.",
      in.Identifier, in.Branch, pr_sentence, conflict_note);
}

std::string resolveTask(const Input& in) {
  std::string pr = in.PRURL.empty() ? std::string() : " (" + in.PRURL + ")";
  return fmt::format(
      "**Conflict recovery.** {}'s pull request{} was clean when it was opened, but other work has since merged "
      "into `main` and the branch `{}` now conflicts with it. You decide how the two should combine; the "
      "developer carries it out.\n\n"
      "1. See the conflict without changing anything: `git fetch origin main`, then `git log --oneline "
      "HEAD..origin/main` (what landed), `git merge-tree --write-tree --name-only HEAD origin/main` (which files "
      "conflict), and `git diff HEAD...origin/main -- <file>` for each conflicting file. Read the Linear issue "
      "behind each merged change that caused it (the branch name starts with its identifier).\n"
      "2. Decide, file by file, what the combined result must be. The default is that **both** changes survive: "
      "this issue's behaviour and the merged one's. Say explicitly if one has to give way, and why.\n"
      "3. If combining them changes this issue's design (not just the code layout), update the plan's Design "
      "section in place. Otherwise leave the description alone.\n"
      "4. Post a comment titled **Conflict resolution** with the decision per file, and what QA should re-check "
      "because of it. Don't edit any code and don't change the issue's state or labels: it stays In Progress for "
      "the developer.\n\n"
      "Report `ready`, or `needs_input` only if the two changes genuinely contradict and the owner has to choose.",
      in.Identifier, pr, in.Branch);
}

std::string updateTask(const Input& in) {
  if (in.Reason == kReasonConflicts) {
    return fmt::format(
        "**Conflict recovery.** `{}` conflicts with `origin/main`. The architect has decided how to combine them: "
        "read its latest **Conflict resolution** comment on {} and follow it exactly. Merge `origin/main` into the "
        "branch (never rebase, never force-push), resolve each conflict as decided, re-run the full verification "
        "gate, commit the merge, and move the issue to In Review. Report `built`, or `needs_input` if the decision "
        "can't be carried out as written.",
        in.Branch, in.Identifier);
  }
  return fmt::format(
      "`origin/main` has moved ahead of `{}` since {} was built. Merge `origin/main` into the branch (never "
      "rebase, never force-push), resolve any conflicts in the spirit of the plan, re-run the full verification "
      "gate, commit the merge, and move the issue back to In Review. Report `built`.",
      in.Branch, in.Identifier);
}

}  // namespace

std::string task(std::string_view stage, const Input& in) {
  if (stage == sm::kStageArchitect) return architectTask(in);
  if (stage == sm::kStageDeveloper) return developerTask(in);
  if (stage == sm::kStageQA) return qaTask(in);
  if (stage == sm::kStageReviewer) return reviewerTask(in);
  if (stage == sm::kStageResolve) return resolveTask(in);
  if (stage == sm::kStageUpdate) return updateTask(in);
  return {};
}

}  // namespace kep::brief
