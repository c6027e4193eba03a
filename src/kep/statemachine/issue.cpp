#include "kep/statemachine/issue.h"

#include <algorithm>

namespace kep::statemachine {

bool Issue::Has(std::string_view label) const {
  return std::ranges::any_of(Labels, [&](const std::string& l) { return l == label; });
}

}  // namespace kep::statemachine
