#pragma once

#include <string>
#include <vector>

#include "kep/base/error.h"
#include "kep/base/json_read.h"
#include "kep/statemachine/issue.h"

namespace kep::linear {

// An issue that blocks another ("blocks" relation).
struct Blocker {
  std::string Identifier;  // VEL-11
  std::string StateType;   // the blocker's workflow state type: "completed", "started", ...
};

// The issue as the pipeline sees it: the rules' facts (State, Labels, Description) and
// where it lives in Linear.
struct Issue : statemachine::Issue {
  std::string ID;          // Linear's issue id
  std::string Identifier;  // VEL-12
  std::string Title;
  std::string URL;
  std::string TeamID;
  std::string TeamKey;
  std::string ProjectID;  // empty when the issue has no project
  std::vector<Blocker> BlockedBy;
};

// A Linear project as project planning reads it.
struct Project {
  std::string ID;
  std::string Name;
  std::string URL;
};

// A team as the check sees it.
struct TeamInfo {
  std::string ID;
  std::vector<std::string> States;  // workflow state names, in Linear's order
};

// The kind of error for a workflow state or label that a team lacks; `is(err, errMissing)`
// finds it through wraps.
extern const Error errMissing;

// An errMissing for `what` (`workflow state "In PR"`, `label "needs-input"`): what followed
// by " does not exist in the team; `kep check --fix` asks the relay to create it".
Error missing(const std::string& what);

// Decoding of the answers' `data` (a fault in shape is an error value).
Result<Issue> decodeIssue(const jsonread::Json& data);
Result<Project> decodeProject(const jsonread::Json& data);

}  // namespace kep::linear
