#pragma once

#include <string>
#include <string_view>

namespace kep::statemachine {

// A stage of the pipeline by name ("architect", ...); empty where no stage is meant (no
// override, a step that runs nothing). Kept as text because it travels through the store.
using Stage = std::string;

inline constexpr std::string_view kStageArchitect = "architect";
inline constexpr std::string_view kStageDeveloper = "developer";
inline constexpr std::string_view kStageQA = "qa";
inline constexpr std::string_view kStageReviewer = "reviewer";
// Conflict recovery: the architect decides how a conflicting branch and main combine.
inline constexpr std::string_view kStageResolve = "resolve";
// The developer merges origin/main into the branch.
inline constexpr std::string_view kStageUpdate = "update";

// Outcomes a stage may report (lower case, underscores).
inline constexpr std::string_view kOutcomeReady = "ready";
inline constexpr std::string_view kOutcomeSplit = "split";
inline constexpr std::string_view kOutcomeNeedsInput = "needs_input";
inline constexpr std::string_view kOutcomeBuilt = "built";
inline constexpr std::string_view kOutcomePlanWrong = "plan_wrong";
inline constexpr std::string_view kOutcomePassed = "passed";
inline constexpr std::string_view kOutcomeDefects = "defects";
inline constexpr std::string_view kOutcomeClean = "clean";
inline constexpr std::string_view kOutcomeChangesRequested = "changes_requested";
inline constexpr std::string_view kOutcomeBlocked = "blocked";

// Linear workflow state names, compared exactly, with case.
inline constexpr std::string_view kStateBacklog = "Backlog";
inline constexpr std::string_view kStateTodo = "Todo";
inline constexpr std::string_view kStateInProgress = "In Progress";
inline constexpr std::string_view kStateInReview = "In Review";
inline constexpr std::string_view kStateInPR = "In PR";
inline constexpr std::string_view kStateDone = "Done";

// Issue labels the pipeline reads and writes (hyphens, unlike outcomes).
inline constexpr std::string_view kLabelQAPassed = "qa-passed";
inline constexpr std::string_view kLabelChangesRequested = "changes-requested";
inline constexpr std::string_view kLabelNeedsInput = "needs-input";
inline constexpr std::string_view kLabelConflicts = "conflicts";

}  // namespace kep::statemachine
