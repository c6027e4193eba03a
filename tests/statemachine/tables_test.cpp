#include "kep/statemachine/tables.h"

#include <gtest/gtest.h>

#include <vector>

namespace kep::statemachine {
namespace {

std::vector<std::string> strings(std::span<const std::string_view> s) { return {s.begin(), s.end()}; }

TEST(Tables, StagesAndAgents) {
  EXPECT_EQ(strings(Stages()),
            (std::vector<std::string>{"architect", "developer", "qa", "reviewer", "resolve", "update"}));
  struct Case {
    std::string stage, agent;
  } cases[] = {{"architect", "architect"}, {"developer", "developer"}, {"qa", "qa"},
               {"reviewer", "reviewer"},   {"resolve", "architect"},    {"update", "developer"}};
  for (const auto& c : cases) EXPECT_EQ(Agent(c.stage), c.agent) << c.stage;
}

TEST(Tables, OutcomesInOfferOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(strings(Outcomes("architect")), (V{"ready", "split", "needs_input"}));
  EXPECT_EQ(strings(Outcomes("resolve")), (V{"ready", "needs_input"}));
  EXPECT_EQ(strings(Outcomes("developer")), (V{"built", "plan_wrong", "needs_input"}));
  EXPECT_EQ(strings(Outcomes("update")), (V{"built", "needs_input"}));
  EXPECT_EQ(strings(Outcomes("qa")), (V{"passed", "defects", "plan_wrong", "needs_input"}));
  EXPECT_EQ(strings(Outcomes("reviewer")), (V{"clean", "changes_requested", "blocked", "needs_input"}));
  EXPECT_TRUE(Outcomes("Architect").empty());
  EXPECT_TRUE(Outcomes("").empty());
  EXPECT_EQ(Outcomes().size(), Stages().size());
}

TEST(Tables, StatesAndTheirSpecs) {
  EXPECT_EQ(strings(States()),
            (std::vector<std::string>{"Backlog", "Todo", "In Progress", "In Review", "In PR", "Done"}));
  struct Case {
    std::string state, type, color;
  } cases[] = {
      {"Backlog", "backlog", "#BEC2C8"},  {"Todo", "unstarted", "#E2E2E2"}, {"In Progress", "started", "#F2C94C"},
      {"In Review", "started", "#5E6AD2"}, {"In PR", "started", "#0F7488"},  {"Done", "completed", "#4CB782"},
  };
  ASSERT_EQ(StateSpecs().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(StateSpecs()[i].Name, c.state);
    auto spec = StateSpecs(c.state);
    ASSERT_TRUE(spec.has_value()) << c.state;
    EXPECT_EQ(spec->Type, c.type) << c.state;
    EXPECT_EQ(spec->Color, c.color) << c.state;
  }
  EXPECT_FALSE(StateSpecs("Canceled").has_value());
  EXPECT_FALSE(StateSpecs("done").has_value());
}

TEST(Tables, LabelsAndHeadings) {
  struct Case {
    std::string name, color, description;
  } cases[] = {
      {"qa-passed", "#4CB782",
       "QA verified this against its plan and the running app; the reviewer picks it up from here."},
      {"changes-requested", "#EB5757", "The reviewer sent this back with findings to address before merge."},
      {"needs-input", "#F2C94C",
       "An agent is waiting for the owner: the question is the latest comment. Reply on the issue to resume."},
      {"conflicts", "#F2994A", "The PR conflicts with main; kep is recovering it (architect, developer, QA, reviewer)."},
  };
  ASSERT_EQ(Labels().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Labels()[i].Name, cases[i].name);
    EXPECT_EQ(Labels()[i].Color, cases[i].color);
    EXPECT_EQ(Labels()[i].Description, cases[i].description);
  }
  EXPECT_EQ(strings(PlanHeadings()), (std::vector<std::string>{"## Why", "## Scope", "## Design", "## Tasks",
                                                                "## Test plan", "## Definition of done"}));
}

}  // namespace
}  // namespace kep::statemachine
