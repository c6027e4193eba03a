#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kep/statemachine/issue.h"
#include "kep/statemachine/names.h"

namespace kep::statemachine {

// What one check of a reported outcome looks at.
enum class CheckKind {
  StateIs,       // the issue's state is Want
  LabelPresent,  // the issue carries the label Want
  LabelAbsent,   // the issue doesn't carry the label Want
};

// The wording of a failed check. The texts reach the agent (retry brief) and the owner
// (failure message), so they are fixed:
//   ExpectedState               "expected state <want>, found <state>"
//   LabelMissing                "label \"<want>\" missing"
//   LabelStillPresent           "label \"<want>\" still present"
//   LabelPresentDespiteDefects  "label \"<want>\" present despite defects"
//   LabelShouldHaveBeenRemoved  "label \"<want>\" should have been removed"
// Label names are printed double-quoted and escaped; state names as they are.
enum class MismatchFormat {
  ExpectedState,
  LabelMissing,
  LabelStillPresent,
  LabelPresentDespiteDefects,
  LabelShouldHaveBeenRemoved,
};

// The text of a failed check: `want` is the expected state or the label, `found` the issue's
// state (used by ExpectedState only).
std::string FormatMismatch(MismatchFormat format, std::string_view want, std::string_view found);

struct Check {
  CheckKind Kind;
  std::string_view Want;
  MismatchFormat Format;
};

// One row of the transition table: which stage/outcome pairs it covers and its checks, in
// the order they are tried.
struct TransitionRule {
  std::span<const std::string_view> Stages;  // empty: any stage
  std::string_view Outcome;                  // empty: any outcome not matched by an earlier row
  std::span<const Check> Checks;             // empty: the outcome is taken as reported
};

// The rows, first match wins; the needs_input row is first, for every stage. A pair no row
// covers has no checks.
std::span<const TransitionRule> TransitionRules();

// The first mismatch between the outcome an agent reported for a stage and the issue as
// Linear shows it after the stage; empty text when the outcome is accepted. `issue` must be
// read after the stage ended.
std::string CheckTransition(std::string_view stage, std::string_view outcome, const Issue& issue);

}  // namespace kep::statemachine
