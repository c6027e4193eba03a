#include "kep/statemachine/transition.h"

#include <gtest/gtest.h>

#include <set>

#include "kep/statemachine/statemachine.h"

namespace kep::statemachine {
namespace {

TEST(CheckTransition, NamesTheFirstMismatch) {
  struct Case {
    std::string stage, outcome;
    Issue issue;
    std::string want;
  } cases[] = {
      // needs_input comes first for every stage, whatever else the stage's row asks.
      {"architect", "needs_input", {"Backlog", {"needs-input"}, ""}, ""},
      {"architect", "needs_input", {"Todo", {}, ""}, R"(label "needs-input" missing)"},
      {"resolve", "needs_input", {"In Review", {}, ""}, R"(label "needs-input" missing)"},
      {"resolve", "needs_input", {"In Review", {"needs-input"}, ""}, ""},
      {"update", "needs_input", {"Done", {"Needs-Input"}, ""}, R"(label "needs-input" missing)"},
      {"reviewer", "needs_input", {"In Review", {"qa-passed", "needs-input"}, ""}, ""},

      {"architect", "ready", {"Todo", {}, ""}, ""},
      {"architect", "ready", {"Backlog", {}, ""}, "expected state Todo, found Backlog"},
      {"architect", "split", {"Backlog", {"whatever"}, ""}, ""},

      {"developer", "built", {"In Review", {}, ""}, ""},
      {"developer", "built", {"In Progress", {"changes-requested"}, ""}, "expected state In Review, found In Progress"},
      {"developer", "built", {"In Review", {"changes-requested"}, ""}, R"(label "changes-requested" still present)"},
      {"update", "built", {"In PR", {}, ""}, "expected state In Review, found In PR"},
      {"update", "built", {"In Review", {"changes-requested"}, ""}, R"(label "changes-requested" still present)"},
      {"update", "built", {"In Review", {"conflicts"}, ""}, ""},
      {"developer", "plan_wrong", {"Done", {"qa-passed", "changes-requested"}, ""}, ""},

      {"qa", "passed", {"In Review", {"qa-passed"}, ""}, ""},
      {"qa", "passed", {"In Progress", {}, ""}, "expected state In Review, found In Progress"},
      {"qa", "passed", {"In Review", {}, ""}, R"(label "qa-passed" missing)"},
      {"qa", "defects", {"In Progress", {}, ""}, ""},
      {"qa", "defects", {"In Progress", {"qa-passed"}, ""}, R"(label "qa-passed" present despite defects)"},
      {"qa", "plan_wrong", {"In Review", {"qa-passed"}, ""}, ""},

      {"reviewer", "clean", {"In PR", {}, ""}, ""},
      {"reviewer", "clean", {"Done", {"qa-passed"}, ""}, "expected state In PR, found Done"},
      {"reviewer", "changes_requested", {"In Progress", {"changes-requested"}, ""}, ""},
      {"reviewer", "changes_requested", {"In Review", {"changes-requested"}, ""},
       "expected state In Progress, found In Review"},
      {"reviewer", "changes_requested", {"In Progress", {"qa-passed"}, ""}, R"(label "changes-requested" missing)"},
      {"reviewer", "changes_requested", {"In Progress", {"changes-requested", "qa-passed"}, ""},
       R"(label "qa-passed" should have been removed)"},
      {"reviewer", "blocked", {"Backlog", {"qa-passed"}, ""}, ""},

      {"resolve", "ready", {"In Progress", {"conflicts"}, ""}, ""},
      {"resolve", "ready", {"In Review", {}, ""}, "expected state In Progress, found In Review"},
      {"resolve", "anything", {"In PR", {}, ""}, "expected state In Progress, found In PR"},
      {"resolve", "ready", {"", {}, ""}, "expected state In Progress, found "},

      // Pairs outside the table are taken as reported.
      {"architect", "built", {"Backlog", {}, ""}, ""},
      {"developer", "passed", {"Todo", {}, ""}, ""},
      {"qa", "clean", {"Todo", {}, ""}, ""},
      {"update", "plan_wrong", {"Todo", {}, ""}, ""},
      {"nobody", "ready", {"Todo", {}, ""}, ""},
      {"", "", {"", {}, ""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckTransition(c.stage, c.outcome, c.issue), c.want) << c.stage << "/" << c.outcome;
  }
}

TEST(CheckTransition, PlanWrongAndBlockedAlwaysPass) {
  for (auto state : States()) {
    Issue issue{std::string(state), {"qa-passed", "changes-requested", "conflicts"}, ""};
    EXPECT_EQ(CheckTransition("developer", "plan_wrong", issue), "") << state;
    EXPECT_EQ(CheckTransition("reviewer", "blocked", issue), "") << state;
  }
}

// Every outcome a stage may report is either checked by its own row or deliberately left
// unchecked; a stage's outcomes never fall through to a row meant for another stage.
TEST(TransitionRules, CoverEveryStageOutcomeOnce) {
  std::set<std::pair<std::string, std::string>> explicitly;
  for (const auto& rule : TransitionRules()) {
    if (rule.Outcome.empty()) continue;
    if (rule.Stages.empty()) {
      for (auto stage : Stages()) explicitly.emplace(stage, rule.Outcome);
    } else {
      for (auto stage : rule.Stages) {
        EXPECT_TRUE(explicitly.emplace(stage, rule.Outcome).second) << stage << "/" << rule.Outcome;
      }
    }
  }
  for (const auto& row : Outcomes()) {
    for (auto outcome : row.Outcomes) {
      bool resolve_row = row.Stage == kStageResolve;  // resolve's row covers any outcome
      EXPECT_TRUE(resolve_row || explicitly.contains({std::string(row.Stage), std::string(outcome)}))
          << row.Stage << "/" << outcome;
    }
  }
  EXPECT_EQ(TransitionRules().front().Outcome, kOutcomeNeedsInput);
  EXPECT_TRUE(TransitionRules().front().Stages.empty());
}

TEST(FormatMismatch, QuotesLabelsButNotStates) {
  EXPECT_EQ(FormatMismatch(MismatchFormat::ExpectedState, "In PR", "In \"Review\""),
            "expected state In PR, found In \"Review\"");
  EXPECT_EQ(FormatMismatch(MismatchFormat::LabelMissing, "a\"b\\c", ""), R"(label "a\"b\\c" missing)");
  EXPECT_EQ(FormatMismatch(MismatchFormat::LabelStillPresent, "x", "ignored"), R"(label "x" still present)");
  EXPECT_EQ(FormatMismatch(MismatchFormat::LabelPresentDespiteDefects, "x", ""),
            R"(label "x" present despite defects)");
  EXPECT_EQ(FormatMismatch(MismatchFormat::LabelShouldHaveBeenRemoved, "x", ""),
            R"(label "x" should have been removed)");
}

}  // namespace
}  // namespace kep::statemachine
