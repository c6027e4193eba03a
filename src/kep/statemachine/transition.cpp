#include "kep/statemachine/transition.h"

#include <algorithm>
#include <array>

#include "kep/base/text.h"

namespace kep::statemachine {

namespace {

using enum CheckKind;
using enum MismatchFormat;

constexpr std::array<std::string_view, 1> kArchitect = {kStageArchitect};
constexpr std::array<std::string_view, 2> kBuilders = {kStageDeveloper, kStageUpdate};
constexpr std::array<std::string_view, 1> kDeveloper = {kStageDeveloper};
constexpr std::array<std::string_view, 1> kQA = {kStageQA};
constexpr std::array<std::string_view, 1> kReviewer = {kStageReviewer};
constexpr std::array<std::string_view, 1> kResolve = {kStageResolve};

constexpr std::array<Check, 1> kNeedsInputChecks = {{{LabelPresent, kLabelNeedsInput, LabelMissing}}};
constexpr std::array<Check, 1> kArchitectReadyChecks = {{{StateIs, kStateTodo, ExpectedState}}};
constexpr std::array<Check, 2> kBuiltChecks = {{
    {StateIs, kStateInReview, ExpectedState},
    {LabelAbsent, kLabelChangesRequested, LabelStillPresent},
}};
constexpr std::array<Check, 2> kQAPassedChecks = {{
    {StateIs, kStateInReview, ExpectedState},
    {LabelPresent, kLabelQAPassed, LabelMissing},
}};
constexpr std::array<Check, 1> kQADefectsChecks = {{{LabelAbsent, kLabelQAPassed, LabelPresentDespiteDefects}}};
constexpr std::array<Check, 1> kReviewerCleanChecks = {{{StateIs, kStateInPR, ExpectedState}}};
constexpr std::array<Check, 3> kChangesRequestedChecks = {{
    {StateIs, kStateInProgress, ExpectedState},
    {LabelPresent, kLabelChangesRequested, LabelMissing},
    {LabelAbsent, kLabelQAPassed, LabelShouldHaveBeenRemoved},
}};
// Recovery's architect only decides and comments; the issue stays In Progress for the developer.
constexpr std::array<Check, 1> kResolveChecks = {{{StateIs, kStateInProgress, ExpectedState}}};

constexpr std::array<TransitionRule, 13> kRules = {{
    {{}, kOutcomeNeedsInput, kNeedsInputChecks},
    {kArchitect, kOutcomeReady, kArchitectReadyChecks},
    {kArchitect, kOutcomeSplit, {}},
    {kBuilders, kOutcomeBuilt, kBuiltChecks},
    {kDeveloper, kOutcomePlanWrong, {}},
    {kQA, kOutcomePassed, kQAPassedChecks},
    {kQA, kOutcomeDefects, kQADefectsChecks},
    {kQA, kOutcomePlanWrong, {}},
    {kReviewer, kOutcomeClean, kReviewerCleanChecks},
    {kReviewer, kOutcomeChangesRequested, kChangesRequestedChecks},
    {kReviewer, kOutcomeBlocked, {}},
    {kResolve, {}, kResolveChecks},
    // Anything else is taken as reported.
    {{}, {}, {}},
}};

bool covers(const TransitionRule& rule, std::string_view stage, std::string_view outcome) {
  if (!rule.Stages.empty() && std::ranges::find(rule.Stages, stage) == rule.Stages.end()) return false;
  return rule.Outcome.empty() || rule.Outcome == outcome;
}

bool passes(const Check& check, const Issue& issue) {
  switch (check.Kind) {
    case StateIs: return issue.State == check.Want;
    case LabelPresent: return issue.Has(check.Want);
    case LabelAbsent: return !issue.Has(check.Want);
  }
  return false;
}

}  // namespace

std::string FormatMismatch(MismatchFormat format, std::string_view want, std::string_view found) {
  switch (format) {
    case ExpectedState: return "expected state " + std::string(want) + ", found " + std::string(found);
    case LabelMissing: return "label " + text::quote(want) + " missing";
    case LabelStillPresent: return "label " + text::quote(want) + " still present";
    case LabelPresentDespiteDefects: return "label " + text::quote(want) + " present despite defects";
    case LabelShouldHaveBeenRemoved: return "label " + text::quote(want) + " should have been removed";
  }
  return {};
}

std::span<const TransitionRule> TransitionRules() { return kRules; }

std::string CheckTransition(std::string_view stage, std::string_view outcome, const Issue& issue) {
  for (const auto& rule : kRules) {
    if (!covers(rule, stage, outcome)) continue;
    for (const auto& check : rule.Checks) {
      if (!passes(check, issue)) return FormatMismatch(check.Format, check.Want, issue.State);
    }
    return {};
  }
  return {};
}

}  // namespace kep::statemachine
