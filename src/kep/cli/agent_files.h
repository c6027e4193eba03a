#pragma once

// The four agent definitions a repository must hold on origin/main (.claude/agents/<agent>.md),
// and what makes one usable: front matter between two lines of three hyphens, with a name
// and a description. One place says it, so the check and a failing job say the same thing.

#include <array>
#include <string>
#include <string_view>

namespace kep::cli {

// The agents the pipeline runs, in the order it runs them.
inline constexpr std::array<std::string_view, 4> kAgents = {"architect", "developer", "qa", "reviewer"};

// The keys a definition's front matter must give a value.
inline constexpr std::array<std::string_view, 2> kAgentKeys = {"name", "description"};

// Empty when `text` is a usable definition of `agent`; otherwise what is wrong with it and
// what it must hold, as one clause to follow the file's name (".claude/agents/qa.md <clause>").
std::string agentDefinitionProblem(std::string_view agent, std::string_view text);

}  // namespace kep::cli
