#pragma once

#include <string>

namespace kep::sandbox::agent {

// What kind of prompt kep sent.
enum class PromptKind {
  Brief,     // a stage brief for an issue
  Project,   // the planning brief for a Linear project
  Resume,    // the owner's answer sent into a paused conversation
  FollowUp,  // the runner asking for the structured result it did not get
  Unknown,
};

// The facts a stage needs, read back out of the prompt text.
struct Prompt {
  PromptKind kind = PromptKind::Unknown;
  std::string stage;        // architect, developer, qa, reviewer, resolve, update (Brief only)
  std::string identifier;   // VEL-12 (Brief only)
  std::string branch;       // the Branch of the environment section
  std::string answer;       // the owner's answer, unquoted, when the prompt carries one
  std::string pr_url;       // the pull request already open for the branch
  std::string project;      // the project's name (Project only)
  bool retry = false;       // a retry brief
  bool conflicts = false;   // the brief speaks of conflict recovery
  bool return_trip = false; // a developer brief after QA defects or reviewer changes
};

Prompt parsePrompt(const std::string& text);

}  // namespace kep::sandbox::agent
