#include "kep/statemachine/next.h"

#include <gtest/gtest.h>

#include "kep/statemachine/tables.h"

namespace kep::statemachine {

void PrintTo(const Step& s, std::ostream* os) {
  *os << StepKindName(s.Kind) << "{stage=\"" << s.Stage << "\", reason=\"" << s.Reason << "\"}";
}

namespace {

const std::string kPlan =
    "Intro\n## Definition of done\n- x\n## Tasks\n1.\n## Why\nbecause\n## Test plan\nt\n## Design\nd\n## Scope\ns\n";

std::string without(std::string text, std::string_view part) {
  auto at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

Step run(std::string_view stage) { return Step{.Kind = StepRun, .Stage = std::string(stage), .Reason = {}}; }
Step only(StepKind kind) { return Step{.Kind = kind, .Stage = {}, .Reason = {}}; }
Step unhandled(std::string reason) { return Step{.Kind = StepUnhandled, .Stage = {}, .Reason = std::move(reason)}; }

TEST(Next, DecidesByLabelOverrideAndState) {
  struct Case {
    const char* name;
    Issue issue;
    std::string override;
    Step want;
  } cases[] = {
      {"backlog", {"Backlog", {}, ""}, "", run("architect")},
      {"todo without plan", {"Todo", {}, "just an idea"}, "", run("architect")},
      {"todo empty description", {"Todo", {}, ""}, "", run("architect")},
      {"todo missing test plan", {"Todo", {}, without(kPlan, "## Test plan")}, "", run("architect")},
      {"todo with plan in any order", {"Todo", {}, kPlan}, "", run("developer")},
      {"in progress", {"In Progress", {"changes-requested"}, ""}, "", run("developer")},
      {"in review", {"In Review", {}, kPlan}, "", run("qa")},
      {"in review qa-passed", {"In Review", {"bug", "qa-passed"}, ""}, "", run("reviewer")},
      {"in review label case matters", {"In Review", {"QA-Passed"}, ""}, "", run("qa")},
      {"in pr", {"In PR", {"qa-passed"}, ""}, "", only(StepInPR)},
      {"done", {"Done", {}, kPlan}, "", only(StepDone)},
      {"needs-input beats qa-passed", {"In Review", {"qa-passed", "needs-input"}, ""}, "", only(StepNeedsInput)},
      {"needs-input beats override", {"In Progress", {"needs-input"}, ""}, "developer", only(StepNeedsInput)},
      {"needs-input beats done", {"Done", {"needs-input"}, ""}, "", only(StepNeedsInput)},
      {"override on done", {"Done", {}, ""}, "resolve", run("resolve")},
      {"override on in pr", {"In PR", {"conflicts"}, ""}, "resolve", run("resolve")},
      {"override beats state", {"Backlog", {}, ""}, "qa", run("qa")},
      {"override on unknown state", {"Canceled", {}, ""}, "update", run("update")},
      {"canceled", {"Canceled", {}, ""}, "", unhandled(R"(issue is in "Canceled", which kep doesn't handle)")},
      {"state case matters", {"todo", {}, kPlan}, "", unhandled(R"(issue is in "todo", which kep doesn't handle)")},
      {"empty state", {"", {}, ""}, "", unhandled(R"(issue is in "", which kep doesn't handle)")},
      {"state needing escapes", {"Won't \"do\"\t\xff", {}, ""}, "",
       unhandled(R"(issue is in "Won't \"do\"\t\xff", which kep doesn't handle)")},
  };
  for (const auto& c : cases) EXPECT_EQ(Next(c.issue, c.override), c.want) << c.name;
}

TEST(HasPlan, NeedsEverySixHeadingsAsSubstrings) {
  EXPECT_TRUE(HasPlan(kPlan));
  EXPECT_FALSE(HasPlan(""));
  for (auto heading : PlanHeadings()) EXPECT_FALSE(HasPlan(without(kPlan, heading))) << heading;
  // Substrings count wherever they are, even inside a longer line.
  EXPECT_TRUE(HasPlan("## Why## Scope## Design## Tasks## Test plan## Definition of done"));
  EXPECT_FALSE(HasPlan("## why\n## scope\n## design\n## tasks\n## test plan\n## definition of done"));
}

TEST(Issue, HasMatchesWholeNamesExactly) {
  Issue issue{"Todo", {"qa-passed", "repo/api"}, ""};
  EXPECT_TRUE(issue.Has("qa-passed"));
  EXPECT_TRUE(issue.Has("repo/api"));
  EXPECT_FALSE(issue.Has("qa"));
  EXPECT_FALSE(issue.Has("QA-passed"));
  EXPECT_FALSE(issue.Has(""));
}

}  // namespace
}  // namespace kep::statemachine
