#pragma once

#include <string>
#include <string_view>

#include "kep/statemachine/issue.h"
#include "kep/statemachine/names.h"

namespace kep::statemachine {

// What the pipeline must do with an issue now.
enum StepKind : int {
  StepRun = 0,         // run Step::Stage
  StepNeedsInput = 1,  // the issue carries needs-input: an agent waits for the owner
  StepInPR = 2,        // the pull request awaits a human merge
  StepDone = 3,        // the issue is Done
  StepUnhandled = 4,   // a state the pipeline doesn't handle; Step::Reason names it
};

// "StepRun", "StepNeedsInput", ...; for logs and test output.
std::string_view StepKindName(StepKind kind);

// The decision Next returns.
struct Step {
  StepKind Kind = StepRun;
  std::string Stage;   // the stage to run when Kind is StepRun, else empty
  std::string Reason;  // why the issue can't be handled when Kind is StepUnhandled, else empty

  bool operator==(const Step&) const = default;
};

// The next step for an issue. `override` is the stage the pipeline already decided on, or
// empty to let the issue's state decide. A needs-input label wins over everything, the
// override included.
Step Next(const Issue& issue, std::string_view override);

}  // namespace kep::statemachine
