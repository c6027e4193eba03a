#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kep::statemachine {

// The facts about a Linear issue that the rules read.
struct Issue {
  std::string State;                // workflow state name
  std::vector<std::string> Labels;  // label names
  std::string Description;          // empty when the issue has none

  // True when Labels holds exactly this name (case included).
  bool Has(std::string_view label) const;
};

}  // namespace kep::statemachine
