#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "brief/line_diff.h"
#include "kep/brief/brief.h"
#include "support/paths.h"

namespace kep::brief {
namespace {

// Set KEP_UPDATE_GOLDEN=1 to rewrite the golden files from the current output (then read
// every changed file before keeping it).
bool updating() {
  const char* v = std::getenv("KEP_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

std::string goldenPath(std::string_view name) {
  return std::string(kep::testing::paths::kTestDir) + "/brief/golden/" + std::string(name) + ".txt";
}

void expectGolden(std::string_view name, const std::string& got) {
  auto path = goldenPath(name);
  if (updating()) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << got;
    ASSERT_TRUE(out.good()) << "writing " << path;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden " << path << " (KEP_UPDATE_GOLDEN=1 writes it)";
  std::stringstream want;
  want << in.rdbuf();
  // The line diff reads far better than two escaped one-line strings.
  EXPECT_TRUE(got == want.str()) << name << " differs from " << path << ":\n" << testing::lineDiff(want.str(), got);
}

Input base() {
  return Input{
      .Identifier = "VEL-12",
      .Title = "Add CSV export to reports",
      .Worktree = "/home/dev/.kep/worktrees/vel-12",
      .Branch = "vel-12-add-csv-export-to-reports",
      .Reason = "first",
      .Problem = "",
      .OwnerAnswer = "",
      .PRURL = "",
      .Extra = "\n  Run `make check` before every commit.\nThe app listens on http://localhost:4100 in this worktree.\t \n\n",
      .Repos = {},
  };
}

const std::vector<RepoInfo> kRepos = {
    {"acme/web", "web", "The customer-facing Next.js app", {"VEL", "OPS"}},
    {"acme/api", "", "Billing and reports API", {"VEL"}},
    {"acme/infra", "infra", "", {"OPS", "VEL", "SRE"}},
};

constexpr std::string_view kAnswer = "Use semicolons as separators.\n\nAnd keep the header row.";
constexpr std::string_view kPR = "https://github.com/acme/web/pull/87";

struct Case {
  std::string name;
  std::string stage;
  std::function<void(Input&)> tweak;
};

auto reason(std::string r) {
  return [r](Input& in) { in.Reason = r; };
}

TEST(BriefGolden, StageBriefs) {
  const Case cases[] = {
      // The architect: only it gets the team's repositories.
      {"architect-first", "architect", [](Input& in) { in.Repos = kRepos; }},
      {"architect-first-one-repo", "architect",
       [](Input& in) {
         in.Repos = {kRepos[0]};
         in.Extra = " \n\t\n";
       }},
      {"architect-plan_wrong", "architect", reason("plan_wrong")},
      {"architect-retry", "architect",
       [](Input& in) {
         in.Reason = "retry";
         in.Problem = "expected state Todo, found Backlog";
       }},
      {"architect-answered", "architect",
       [](Input& in) {
         in.Reason = "answered";
         in.OwnerAnswer = kAnswer;
         in.Repos = kRepos;
       }},
      {"architect-conflicts", "architect", reason("conflicts")},

      {"developer-first", "developer", {}},
      {"developer-qa_defects", "developer", reason("qa_defects")},
      {"developer-review_changes", "developer", reason("review_changes")},
      {"developer-plan_wrong", "developer", reason("plan_wrong")},
      {"developer-retry", "developer",
       [](Input& in) {
         in.Reason = "retry";
         in.Problem = "the previous run ended without a structured result (agent exited with status 1)";
       }},
      // A retry consumes a pending answer too: the retry paragraph comes before the answer.
      {"developer-retry-answered", "developer",
       [](Input& in) {
         in.Reason = "retry";
         in.Problem = "expected state In Review, found In Progress";
         in.OwnerAnswer = kAnswer;
       }},
      {"developer-answered", "developer",
       [](Input& in) {
         in.Reason = "answered";
         in.OwnerAnswer = kAnswer;
       }},
      {"developer-conflicts", "developer", reason("conflicts")},

      {"qa-first", "qa", {}},
      {"qa-retry", "qa",
       [](Input& in) {
         in.Reason = "retry";
         in.Problem = "label \"qa-passed\" missing";
       }},
      {"qa-retry-no-problem", "qa", reason("retry")},
      {"qa-answered", "qa",
       [](Input& in) {
         in.Reason = "answered";
         in.OwnerAnswer = kAnswer;
       }},
      {"qa-conflicts", "qa", reason("conflicts")},

      {"reviewer-first", "reviewer", {}},
      {"reviewer-first-pr", "reviewer", [](Input& in) { in.PRURL = kPR; }},
      {"reviewer-retry", "reviewer",
       [](Input& in) {
         in.Reason = "retry";
         in.Problem = "expected state In PR, found In Review";
         in.PRURL = kPR;
       }},
      {"reviewer-answered", "reviewer",
       [](Input& in) {
         in.Reason = "answered";
         in.OwnerAnswer = kAnswer;
       }},
      {"reviewer-conflicts", "reviewer", reason("conflicts")},
      {"reviewer-conflicts-pr", "reviewer",
       [](Input& in) {
         in.Reason = "conflicts";
         in.PRURL = kPR;
       }},

      {"resolve-conflicts", "resolve", reason("conflicts")},
      {"resolve-conflicts-pr", "resolve",
       [](Input& in) {
         in.Reason = "conflicts";
         in.PRURL = kPR;
       }},
      {"resolve-retry", "resolve",
       [](Input& in) {
         in.Reason = "retry";
         in.Problem = "expected state In Progress, found In Review";
         in.PRURL = kPR;
       }},
      {"resolve-answered", "resolve",
       [](Input& in) {
         in.Reason = "answered";
         in.OwnerAnswer = kAnswer;
         in.PRURL = kPR;
       }},

      {"update-conflicts", "update", reason("conflicts")},
      {"update-first", "update", {}},
      {"update-retry", "update",
       [](Input& in) {
         in.Reason = "retry";
         in.Problem = "label \"changes-requested\" still present";
       }},
      {"update-answered", "update",
       [](Input& in) {
         in.Reason = "answered";
         in.OwnerAnswer = kAnswer;
       }},

      // Outside text in the title (printed %q-quoted) and the answer (carried verbatim, every
      // line quoted, empty and blank ones included).
      {"developer-answered-odd-text", "developer",
       [](Input& in) {
         in.Title = "Fix \"Export\" in C:\\reports\tfor naïve 日本 users \xF0\x9F\x98\x80 \xff\xfe end";
         in.Reason = "answered";
         in.OwnerAnswer = "Use \"quotes\" and C:\\path\\\tthen tab\n\nnaïve 日本 \xF0\x9F\x98\x80\n  \n\xff\xfe bytes\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = base();
    if (c.tweak) c.tweak(in);
    expectGolden(c.name, For(c.stage, in));
  }
}

TEST(BriefGolden, Resume) {
  expectGolden("resume", Resume(kAnswer));
  expectGolden("resume-odd-text", Resume("Say \"yes\" \\ no\ttab\n\n日本 \xff\n"));
}

TEST(BriefGolden, Project) {
  Input in = base();
  in.Worktree = "/home/dev/.kep/worktrees/project-planning";
  in.Branch = "";
  in.Repos = kRepos;
  // Issue facts are ignored by a project brief.
  in.Identifier = "IGNORED-1";
  in.Reason = "conflicts";
  in.PRURL = std::string(kPR);
  in.OwnerAnswer = "ignored";
  expectGolden("project", Project("Q3 \"Reports\" revamp \\ naïve\t\xff", "https://linear.app/acme/project/q3-reports", in));

  Input single = base();
  single.Repos = {kRepos[1]};
  single.Extra = "";
  expectGolden("project-one-repo", Project("Onboarding", "https://linear.app/acme/project/onboarding", single));
}

}  // namespace
}  // namespace kep::brief
