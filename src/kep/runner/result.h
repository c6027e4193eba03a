#pragma once

// The agent's final result event: the structured result, the conversation id and the cost.

#include <string_view>

#include "kep/runner/runner.h"

namespace kep::runner {

// "claude exited without a JSON result": the run's error when there is no usable result line.
inline constexpr std::string_view kNoJSONResult = "claude exited without a JSON result";

// Turns the final result line into a Run. `fallback` is the conversation id used when the
// line names none (or is missing or malformed). A line whose read members have the wrong
// types counts as malformed.
runner::Run parseResultLine(std::string_view line, std::string_view fallback);

// The result subtype of a call the agent's spending cap stopped.
inline constexpr std::string_view kBudgetSubtype = "error_max_budget_usd";

// The result line's subtype; empty when it has none or is not a JSON object.
std::string resultSubtype(std::string_view line);

// True when the line is a JSON object whose subtype is exactly "success" and whose is_error
// is false.
bool resultSucceeded(std::string_view line);

// The line's total_cost_usd; 0 when it has none or is not a JSON object.
double resultCost(std::string_view line);

}  // namespace kep::runner
