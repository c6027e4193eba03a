#pragma once

// The agent definition files of .claude/agents/: frontmatter fields and a prompt body,
// handed to the agent command as one inline definition.

#include <string>
#include <string_view>

#include "kep/base/error.h"

namespace kep::runner {

// The inline definition of one agent: `--agent` names it, `--agents` carries it.
struct AgentDefinition {
  std::string Name;  // "kep-" and the agent name
  std::string JSON;  // compact {"kep-<agent>": {description, prompt[, tools][, model]}}
};

// Builds the definition from a file's text. `agent` is the agent name (architect, ...);
// a text without frontmatter gives ".claude/agents/<agent>.md has no frontmatter".
kep::Result<AgentDefinition> parseAgentDefinition(std::string_view agent, std::string_view text);

// Reads <dir>/.claude/agents/<agent>.md and parses it; a read error is returned unchanged.
kep::Result<AgentDefinition> loadAgentDefinition(const std::string& dir, std::string_view agent);

// The value of the first frontmatter line that starts with `field` and a colon, trimmed;
// empty when no line does.
std::string frontmatterField(std::string_view frontmatter, std::string_view field);

// ---- Set-up checks: a stage whose agent definition is missing or malformed cannot run at
// all, and saying so once is all the owner needs (`kep check` asks the same questions of
// origin/main before any job runs).

// Checks the text of .claude/agents/<agent>.md as a stage reads it. The error is one sentence
// for the owner: what is wrong with the file, what it must hold (the front matter keys) and
// that it must be on origin/main.
kep::Result<void> ValidateAgentDefinition(std::string_view agent, std::string_view text);

// The same sentence for a definition that is not there (or cannot be read: `cause`, empty
// when the file is simply missing).
Error AgentDefinitionMissing(std::string_view agent, std::string_view cause = {});

// loadAgentDefinition with its error turned into that sentence.
kep::Result<AgentDefinition> loadAgentDefinitionForStage(const std::string& dir, std::string_view agent);

}  // namespace kep::runner
