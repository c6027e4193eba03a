#pragma once

#include <string>
#include <string_view>

#include "kep/base/error.h"

namespace kep::runner {

// The compact JSON schema of a stage's structured result: outcome (one of the stage's
// outcomes, in table order), summary, questions, findings, slices and prUrl. An unknown
// stage is an error.
kep::Result<std::string> resultSchema(std::string_view stage);

}  // namespace kep::runner
