#include "kep/statemachine/next.h"

#include "kep/base/text.h"
#include "kep/statemachine/tables.h"

namespace kep::statemachine {

namespace {

Step run(std::string_view stage) { return Step{.Kind = StepRun, .Stage = std::string(stage), .Reason = {}}; }
Step only(StepKind kind) { return Step{.Kind = kind, .Stage = {}, .Reason = {}}; }

}  // namespace

std::string_view StepKindName(StepKind kind) {
  switch (kind) {
    case StepRun: return "StepRun";
    case StepNeedsInput: return "StepNeedsInput";
    case StepInPR: return "StepInPR";
    case StepDone: return "StepDone";
    case StepUnhandled: return "StepUnhandled";
  }
  return "StepKind(?)";
}

Step Next(const Issue& issue, std::string_view override) {
  if (issue.Has(kLabelNeedsInput)) return only(StepNeedsInput);
  // The pipeline's own decision (a return trip, a retry, conflict recovery) outranks the
  // state: recovery, for one, must run on an issue that is already In PR.
  if (!override.empty()) return run(override);

  const std::string& state = issue.State;
  if (state == kStateDone) return only(StepDone);
  if (state == kStateTodo) return run(HasPlan(issue.Description) ? kStageDeveloper : kStageArchitect);
  if (state == kStateInPR) return only(StepInPR);
  if (state == kStateBacklog) return run(kStageArchitect);
  if (state == kStateInReview) return run(issue.Has(kLabelQAPassed) ? kStageReviewer : kStageQA);
  if (state == kStateInProgress) return run(kStageDeveloper);
  return Step{.Kind = StepUnhandled,
              .Stage = {},
              .Reason = "issue is in " + text::quote(state) + ", which kep doesn't handle"};
}

}  // namespace kep::statemachine
