#pragma once

// Linear's GraphQL API as far as kep, its set-up and the sandbox agent use it. An operation
// is recognised by its text with white space and commas removed; anything else is answered
// with a GraphQL error naming it.

#include <string>

#include "sandbox/server/model.h"

namespace kep::sandbox::server {

class Core;

struct GraphQLAnswer {
  int status = 200;
  json body;  // {"data": ...} or {"data": null, "errors": [{"message": ...}]}
};

// `request` is the posted body ({query, variables}).
GraphQLAnswer answerGraphQL(Core& core, const json& request);

// The text as the matcher compares it.
std::string normalizeOperation(std::string_view text);

}  // namespace kep::sandbox::server
