#pragma once

// Creating and describing Linear issues, shared by the GraphQL operations and the control
// endpoints.

#include <string>
#include <vector>

#include "kep/base/error.h"
#include "sandbox/server/model.h"

namespace kep::sandbox::server {

struct NewIssue {
  std::string title, description;
  std::string state;                   // a state name; empty: the team's first backlog state
  std::vector<std::string> labels;     // label names; missing ones become workspace labels
  std::string projectId;
  std::vector<std::string> blockedBy;  // identifiers of issues that block this one
};

Result<Issue*> createIssue(World& world, Team& team, const NewIssue& spec);

// Records that `blocker` blocks `blocked` (both identifiers or ids).
Result<void> addBlocks(World& world, const std::string& blocker, const std::string& blocked);

std::string issueURL(const std::string& base_url, const Issue& issue);
std::string projectURL(const std::string& base_url, const Project& project);

// The issue as people read it back: state, labels, relations, comments, agent sessions
// with their activities.
json issueDetail(World& world, const Issue& issue, const std::string& base_url);

}  // namespace kep::sandbox::server
