#pragma once

// The table of GraphQL operations the sandbox answers: their exact texts and what each does
// to the world.

#include <functional>
#include <span>
#include <string>

#include "kep/base/error.h"
#include "sandbox/server/model.h"

namespace kep::sandbox::server {

struct Operation {
  const char* text;
  bool mutates;
  // (world, variables, base URL) → the `data` member, or an error whose text becomes the
  // GraphQL error message.
  std::function<Result<json>(World&, const json&, const std::string&)> run;
};

std::span<const Operation> Operations();

}  // namespace kep::sandbox::server
