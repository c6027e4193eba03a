#pragma once

// Which registered repository builds an issue: its repo/<alias> label, else its team's
// default repository.

#include <string>

#include "sandbox/server/model.h"

namespace kep::sandbox::server {

struct Route {
  std::string repo;     // owner/name; empty when unresolved
  std::string how;      // "label repo/api" or "default repo of team VEL"
  std::string problem;  // a sentence for the owner when unresolved
};

Route routeIssue(World& world, const Issue& issue);

// Delivery scope for an issue's events: its route, or every machine when it has none.
std::string eventScope(World& world, const Issue& issue);

}  // namespace kep::sandbox::server
