#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kep/statemachine/names.h"

namespace kep::statemachine {

// The six stages in pipeline order: architect, developer, qa, reviewer, resolve, update.
std::span<const std::string_view> Stages();

// The agent definition (.claude/agents/<agent>.md) that runs a stage: update runs the
// developer, resolve the architect, every other stage its own name.
std::string Agent(std::string_view stage);

// One row of the outcome table.
struct StageOutcomes {
  std::string_view Stage;
  std::span<const std::string_view> Outcomes;
};

// Every stage's allowed outcomes; the order within a row is the order the agent is offered them.
std::span<const StageOutcomes> Outcomes();
// The outcomes of one stage; empty for a name that is no stage.
std::span<const std::string_view> Outcomes(std::string_view stage);

// The workflow states the pipeline needs, in the order team set-up positions them.
std::span<const std::string_view> States();

// How to create a missing workflow state: Linear's state type and a hex colour.
struct StateSpec {
  std::string_view Type;
  std::string_view Color;
};

struct NamedStateSpec {
  std::string_view Name;
  StateSpec Spec;
};

// The creation spec of every state in States(), in the same order.
std::span<const NamedStateSpec> StateSpecs();
// The creation spec of one state; none for a state the pipeline doesn't know.
std::optional<StateSpec> StateSpecs(std::string_view state);

// An issue label the pipeline uses, as team set-up creates it.
struct LabelSpec {
  std::string_view Name;
  std::string_view Color;
  std::string_view Description;
};

// qa-passed, changes-requested, needs-input, conflicts, in that order. The architect's
// repo/<alias> labels on slices are not among them.
std::span<const LabelSpec> Labels();

// The six headings every finished plan carries in the issue description.
std::span<const std::string_view> PlanHeadings();

// True when the description holds every plan heading as a substring, anywhere, any order.
bool HasPlan(std::string_view description);

}  // namespace kep::statemachine
