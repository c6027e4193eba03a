// The checking stages: QA against the plan, and the reviewer's final gate with the push and
// the pull request.
#include <fmt/format.h>

#include "kep/base/text.h"
#include "kep/statemachine/names.h"
#include "sandbox/agent/github_pr.h"
#include "sandbox/agent/stages.h"

namespace kep::sandbox::agent {

namespace sm = kep::statemachine;

namespace {

// Resolves the branch to push from git's view of the worktree, trimmed. On a detached HEAD,
// rev-parse prints the literal "HEAD", so the fallback (run.branch at the call site) is used
// instead; if that is empty too, the result is an error, so an empty branch name is never pushed.
Result<std::string> headBranch(Player& play, const std::string& fallback) {
  auto head = play.git({"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return fail(head.error());
  std::string b(text::trim(head->out));
  if (b == "HEAD") b = fallback;
  if (b.empty()) return failf("the worktree is on no branch and none was named");
  return b;
}

}  // namespace

// Both git calls must succeed before any verdict is reached; their output is not read here, but a
// failing call ends the stage with its error.
Result<Outcome> qa(StageRun& run, LinearIssue& issue) {
  run.play.say(fmt::format("Verifying {} against its plan.", issue.Identifier));
  if (auto d = run.play.git({"diff", "--stat", "origin/main...HEAD"}, true); !d) return fail(d.error());
  if (auto l = run.play.git({"log", "--oneline", "origin/main..HEAD"}, true); !l) return fail(l.error());

  // [qa-defects] reports the same findings every time: the road to "the same findings twice".
  if (run.marked("qa-defects", {"qa"}) || run.once("qa-defects-once", {"qa"})) {
    // The findings are fixed, so every defects run posts the same two lines, which is what makes
    // the repeated-findings road reachable.
    const std::vector<std::string> findings = {"Test plan step 2 fails: the diff shows a stray file",
                                               "Missing note in the change file"};
    // Dropping the QA-passed label first keeps an earlier pass from standing beside the new
    // defects.
    if (auto r = run.play.removeLabel(issue, std::string(sm::kLabelQAPassed)); !r) return fail(r.error());
    std::string body = "**QA: defects**\n\n";
    for (const auto& f : findings) body += "- " + f + "\n";
    if (auto c = run.play.comment(issue, body); !c) return fail(c.error());
    // findings.size() is 2 here, so the summary reads "2 defect(s)".
    return Outcome{.outcome = std::string(sm::kOutcomeDefects),
                   .summary = fmt::format("{} doesn't pass its test plan yet: {} defect(s) for the developer.",
                                          issue.Identifier, findings.size()),
                   .findings = findings};
  }
  // Under a contradict marker the label is not added, yet the pass comment and the passed outcome
  // still go out, so the issue's labels disagree with the reported outcome.
  if (!run.contradicts()) {
    if (auto a = run.play.addLabel(issue, std::string(sm::kLabelQAPassed)); !a) return fail(a.error());
  }
  if (auto c = run.play.comment(issue, "**QA passed.** Every step of the test plan checks out."); !c) {
    return fail(c.error());
  }
  return Outcome{.outcome = std::string(sm::kOutcomePassed),
                 .summary = fmt::format("{} passes its test plan; the reviewer takes it from here.",
                                        issue.Identifier)};
}

// Checks run in a fixed order: a blocked marker wins on every run, then changes-once on its first
// firing, and only then the push and the pull request.
Result<Outcome> reviewer(StageRun& run, LinearIssue& issue) {
  run.play.say(fmt::format("Final review of {}.", issue.Identifier));
  if (auto d = run.play.git({"diff", "--stat", "origin/main...HEAD"}, true); !d) return fail(d.error());

  // Because this returns before once() is called, a blocked issue never uses up its changes-once
  // marker.
  if (run.marked("blocked", {"reviewer"})) {
    if (auto c = run.play.comment(issue, "**Review blocked.** This can't be finished without a decision."); !c) {
      return fail(c.error());
    }
    return Outcome{.outcome = std::string(sm::kOutcomeBlocked),
                   .summary = fmt::format("{} can't pass review on its own: it needs a decision from you.",
                                          issue.Identifier)};
  }
  if (run.once("changes-once", {"reviewer"})) {
    const std::vector<std::string> findings = {"Name the change after the issue in the commit message"};
    // The QA pass is removed and the issue goes back to In Progress with a changes-requested
    // label, so the next run starts from a state without a pass.
    if (auto r = run.play.removeLabel(issue, std::string(sm::kLabelQAPassed)); !r) return fail(r.error());
    if (auto a = run.play.addLabel(issue, std::string(sm::kLabelChangesRequested)); !a) return fail(a.error());
    if (auto st = run.play.setState(issue, std::string(sm::kStateInProgress)); !st) return fail(st.error());
    std::string body = "**Changes requested**\n\n";
    for (const auto& f : findings) body += "- " + f + "\n";
    if (auto c = run.play.comment(issue, body); !c) return fail(c.error());
    return Outcome{.outcome = std::string(sm::kOutcomeChangesRequested),
                   .summary = fmt::format("{} needs one more change before it can merge.", issue.Identifier),
                   .findings = findings};
  }

  auto branch = headBranch(run.play, run.branch);
  if (!branch) return fail(branch.error());
  // The push happens on every clean review, even when a pull request URL was supplied.
  if (auto p = run.play.git({"push", "-q", "origin", *branch}); !p) return fail(p.error());

  // A pr_url in the prompt skips looking up the GitHub target and opening a pull request entirely.
  std::string url = run.prompt.pr_url;
  if (url.empty()) {
    auto target = findGitHubTarget(run.play.ctx(), run.play.cwd());
    if (!target) return fail(target.error());
    const std::string title = fmt::format("{}: {}", issue.Identifier, plainTitle(issue));
    const std::string body = fmt::format("Linear: {}\n\nReviewed by the pipeline: QA passed, review clean.", issue.URL);
    // The gh command is only announced as a Bash tool_use event; the pull request is really opened
    // by ensurePullRequest, whose outcome is reported against the same id, with is_error set on
    // failure.
    const std::string id = run.play.stream().toolUse(
        "Bash", {{"command", fmt::format("gh pr create --base main --head {} --title {} --body {}", *branch,
                                         text::quote(title), text::quote(body))},
                 {"description", "Open the pull request"}});
    auto opened = ensurePullRequest(run.play.ctx(), *target, *branch, title, body);
    if (!opened) {
      run.play.stream().toolResult(id, opened.error().message(), true);
      return fail(opened.error());
    }
    run.play.stream().toolResult(id, *opened);
    url = *opened;
  }
  // As in QA, a contradict marker skips only the move to In PR; the clean comment and outcome are
  // still produced.
  if (!run.contradicts()) {
    if (auto st = run.play.setState(issue, std::string(sm::kStateInPR)); !st) return fail(st.error());
  }
  if (auto c = run.play.comment(issue, fmt::format("**Review clean.** Pull request: {}", url)); !c) {
    return fail(c.error());
  }
  return Outcome{.outcome = std::string(sm::kOutcomeClean),
                 .summary = fmt::format("{} passed review; the pull request is open and waits for your merge.",
                                        issue.Identifier),
                 .pr_url = url};
}

}  // namespace kep::sandbox::agent
