// The stand-in's pure pieces: reading kep's prompts back, markers, and the both-sides merge.
#include <gtest/gtest.h>

#include "sandbox/agent/markers.h"
#include "sandbox/agent/prompt.h"
#include "sandbox/agent/union_merge.h"

namespace kep::sandbox::agent {
namespace {

TEST(PromptTest, StageBriefsAreReadBack) {
  struct Case {
    std::string text;
    std::string stage;
  };
  const std::vector<Case> cases = {
      {"You are the developer (updating the branch) stage of the agent pipeline for Linear issue **VEL-3** "
       "(\"x\").\n\n",
       "update"},
      {"You are the architect (resolving conflicts) stage of the agent pipeline for Linear issue **VEL-3** (\"x\").",
       "resolve"},
      {"You are the qa stage of the agent pipeline for Linear issue **VEL-3** (\"a **bold** title\").", "qa"},
  };
  for (const auto& c : cases) {
    const Prompt p = parsePrompt(c.text);
    EXPECT_EQ(p.kind, PromptKind::Brief) << c.text;
    EXPECT_EQ(p.stage, c.stage) << c.text;
    EXPECT_EQ(p.identifier, "VEL-3") << c.text;
  }
}

TEST(PromptTest, AnswerBranchAndOpenPullRequestAreFound) {
  const Prompt p = parsePrompt(
      "You are the reviewer stage of the agent pipeline for Linear issue **VEL-12** (\"Add login\").\n\nReview "
      "VEL-12 on branch `vel-12-add-login`, the final gate. A pull request is already open for this branch "
      "(http://127.0.0.1:9/sandbox/pulls/acme/app/4): on a clean review push the branch.\n\n**Resuming after a "
      "pause.** Read your handoff note. The owner answered:\n\n> Keep both.\n> \n> And the old one.\n\nRemove the "
      "`needs-input` label, then continue.\n\n## Your environment (this run only)\n\n- Worktree: `/w/vel-12`. "
      "Branch: `vel-12-add-login` (it may not exist yet).\n");
  EXPECT_EQ(p.branch, "vel-12-add-login");
  EXPECT_EQ(p.pr_url, "http://127.0.0.1:9/sandbox/pulls/acme/app/4");
  EXPECT_EQ(p.answer, "Keep both.\n\nAnd the old one.");
}

TEST(PromptTest, ResumeFollowUpAndProjectPrompts) {
  const Prompt resume = parsePrompt("The owner answered your questions:\n\n> Yes.\n\nRecord the answer ...");
  EXPECT_EQ(resume.kind, PromptKind::Resume);
  EXPECT_EQ(resume.answer, "Yes.");
  EXPECT_EQ(parsePrompt("Your stage is finished. Do not do any more work").kind, PromptKind::FollowUp);
  const Prompt project = parsePrompt(
      "You are the architect stage of the agent pipeline, planning the Linear **project** \"Big \\\"one\\\"\" "
      "(https://x/p).\n\nThe owner moved it to Planned");
  EXPECT_EQ(project.kind, PromptKind::Project);
  EXPECT_EQ(project.stage, "architect");
  EXPECT_EQ(project.project, "Big \\\"one\\\"");
  EXPECT_EQ(parsePrompt("hello").kind, PromptKind::Unknown);
}

TEST(MarkerParseTest, ParsedAppliedAndStripped) {
  const auto m = parseMarkers("Login [ask] and [hang:qa], not [Ask] nor [x] nor [a:b:c]\n[qa-defects-once]");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "ask");
  EXPECT_EQ(m[1].name, "hang");
  EXPECT_EQ(m[1].stage, "qa");
  EXPECT_EQ(m[2].name, "qa-defects-once");
  EXPECT_TRUE(applies(m, "ask", "architect", {"architect"}));
  EXPECT_FALSE(applies(m, "ask", "developer", {"architect"}));
  EXPECT_TRUE(applies(m, "hang", "qa"));
  EXPECT_FALSE(applies(m, "hang", "developer"));
  EXPECT_FALSE(applies(m, "split", "architect", {"architect"}));
  EXPECT_EQ(stripMarkers("Billing [split]  page [ask:developer]"), "Billing page");
}

TEST(UnionMergeTest, BothSidesSurviveMainFirst) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "a\n<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> origin/main\nz\n", "a\ntheirs\nours\nz\n"},
      {"diff3 base dropped", "<<<<<<< HEAD\nours\n||||||| base\nold\n=======\ntheirs\n>>>>>>> main\n",
       "theirs\nours\n"},
      {"two blocks", "<<<<<<< A\n1\n=======\n2\n>>>>>>> B\nmid\n<<<<<<< A\n3\n=======\n4\n>>>>>>> B\n",
       "2\n1\nmid\n4\n3\n"},
      {"no conflict", "just text\n======= not a marker line? yes it is outside\n",
       "just text\n======= not a marker line? yes it is outside\n"},
      // A block git never closed is left as it was, markers included, so nothing is lost.
      {"unterminated", "x\n<<<<<<< HEAD\nours\n=======\ntheirs", "x\n<<<<<<< HEAD\nours\n=======\ntheirs"},
  };
  for (const auto& c : cases) EXPECT_EQ(unionResolve(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace kep::sandbox::agent
