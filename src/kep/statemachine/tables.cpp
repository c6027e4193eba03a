#include "kep/statemachine/tables.h"

#include <algorithm>
#include <array>

namespace kep::statemachine {

namespace {

constexpr std::array<std::string_view, 6> kStages = {
    kStageArchitect, kStageDeveloper, kStageQA, kStageReviewer, kStageResolve, kStageUpdate,
};

constexpr std::array<std::string_view, 3> kArchitectOutcomes = {kOutcomeReady, kOutcomeSplit, kOutcomeNeedsInput};
constexpr std::array<std::string_view, 2> kResolveOutcomes = {kOutcomeReady, kOutcomeNeedsInput};
constexpr std::array<std::string_view, 3> kDeveloperOutcomes = {kOutcomeBuilt, kOutcomePlanWrong,
                                                                kOutcomeNeedsInput};
constexpr std::array<std::string_view, 2> kUpdateOutcomes = {kOutcomeBuilt, kOutcomeNeedsInput};
constexpr std::array<std::string_view, 4> kQAOutcomes = {kOutcomePassed, kOutcomeDefects, kOutcomePlanWrong,
                                                         kOutcomeNeedsInput};
constexpr std::array<std::string_view, 4> kReviewerOutcomes = {kOutcomeClean, kOutcomeChangesRequested,
                                                               kOutcomeBlocked, kOutcomeNeedsInput};

constexpr std::array<StageOutcomes, 6> kOutcomes = {{
    {kStageArchitect, kArchitectOutcomes},
    {kStageResolve, kResolveOutcomes},
    {kStageDeveloper, kDeveloperOutcomes},
    {kStageUpdate, kUpdateOutcomes},
    {kStageQA, kQAOutcomes},
    {kStageReviewer, kReviewerOutcomes},
}};

constexpr std::array<std::string_view, 6> kStates = {
    kStateBacklog, kStateTodo, kStateInProgress, kStateInReview, kStateInPR, kStateDone,
};

constexpr std::array<NamedStateSpec, 6> kStateSpecs = {{
    {kStateBacklog, {"backlog", "#BEC2C8"}},
    {kStateTodo, {"unstarted", "#E2E2E2"}},
    {kStateInProgress, {"started", "#F2C94C"}},
    {kStateInReview, {"started", "#5E6AD2"}},
    {kStateInPR, {"started", "#0F7488"}},
    {kStateDone, {"completed", "#4CB782"}},
}};

constexpr std::array<LabelSpec, 4> kLabels = {{
    {kLabelQAPassed, "#4CB782",
     "QA verified this against its plan and the running app; the reviewer picks it up from here."},
    {kLabelChangesRequested, "#EB5757", "The reviewer sent this back with findings to address before merge."},
    {kLabelNeedsInput, "#F2C94C",
     "An agent is waiting for the owner: the question is the latest comment. Reply on the issue to resume."},
    {kLabelConflicts, "#F2994A",
     "The PR conflicts with main; kep is recovering it (architect, developer, QA, reviewer)."},
}};

constexpr std::array<std::string_view, 6> kPlanHeadings = {
    "## Why", "## Scope", "## Design", "## Tasks", "## Test plan", "## Definition of done",
};

}  // namespace

std::span<const std::string_view> Stages() { return kStages; }

std::string Agent(std::string_view stage) {
  if (stage == kStageUpdate) return std::string(kStageDeveloper);
  if (stage == kStageResolve) return std::string(kStageArchitect);
  return std::string(stage);
}

std::span<const StageOutcomes> Outcomes() { return kOutcomes; }

std::span<const std::string_view> Outcomes(std::string_view stage) {
  for (const auto& row : kOutcomes) {
    if (row.Stage == stage) return row.Outcomes;
  }
  return {};
}

std::span<const std::string_view> States() { return kStates; }

std::span<const NamedStateSpec> StateSpecs() { return kStateSpecs; }

std::optional<StateSpec> StateSpecs(std::string_view state) {
  for (const auto& row : kStateSpecs) {
    if (row.Name == state) return row.Spec;
  }
  return std::nullopt;
}

std::span<const LabelSpec> Labels() { return kLabels; }

std::span<const std::string_view> PlanHeadings() { return kPlanHeadings; }

bool HasPlan(std::string_view description) {
  if (description.empty()) return false;
  return std::ranges::all_of(kPlanHeadings, [&](std::string_view heading) {
    return description.find(heading) != std::string_view::npos;
  });
}

}  // namespace kep::statemachine
