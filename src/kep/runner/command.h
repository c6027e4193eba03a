#pragma once

// The agent command line and the files it points at.

#include <string>
#include <string_view>
#include <vector>

#include "kep/base/error.h"
#include "kep/runner/agent_def.h"

namespace kep::runner {

// Tool patterns every stage may use, in the order they are passed.
extern const std::vector<std::string> kAllowedTools;
// Tool patterns no stage may use: history rewrites, pushes to main, merges, removals.
extern const std::vector<std::string> kDisallowedTools;

// The prompt of the follow-up call that asks for a missing structured result.
inline constexpr std::string_view kResultPrompt =
    "Your stage is finished. Do not do any more work and do not change anything. Now return the structured "
    "result for what you did: call the structured output tool with the outcome and summary.";

// The parts of the command line that stay the same for the stage call and its follow-up.
struct CommandSpec {
  AgentDefinition Agent;
  std::string Schema;                   // compact JSON schema of the result
  std::string MCPConfigPath;            // <StateDir>/mcp/linear-app.json
  std::vector<std::string> ExtraTools;  // appended to the allowed patterns
  std::string MaxBudgetUSD{};           // the per-call spending cap; empty: none
};

// The arguments (without the program) in their fixed order: -p, --agents, --agent,
// --output-format stream-json, --verbose, --json-schema, --permission-mode auto,
// --permission-prompts none, --mcp-config, --strict-mcp-config, --allowedTools...,
// --disallowedTools..., then `--resume <session>` when resume is set, else
// `--session-id <session>`, then `--max-budget-usd <cap>` only when a cap is set.
std::vector<std::string> commandArgs(const CommandSpec& spec, const std::string& prompt, const std::string& session,
                                     bool resume);

// Longest single argument Linux passes to a program (MAX_ARG_STRLEN less the NUL); a longer
// one makes the start itself fail, with nothing from the agent to say why.
inline constexpr size_t kMaxArgument = 128 * 1024 - 1;

// Fails when an argument is longer than kMaxArgument, naming it by the option before it:
// "the agent's -p argument is 200000 bytes, over the limit of 131071 bytes for one argument".
kep::Result<void> checkArgumentSizes(const std::vector<std::string>& args);

// A random (version 4) UUID in its 36-character lower-case form.
std::string newSessionID();

// The MCP configuration pointing the agent at the relay's Linear endpoint with the token.
std::string mcpConfigJSON(std::string_view relay_url, std::string_view token);

// Writes <state_dir>/mcp/linear-app.json (folder 0700, file 0600, replaced atomically) and
// returns its path. The file holds the relay token, so it is never readable by others.
kep::Result<std::string> writeMCPConfig(const std::string& state_dir, std::string_view relay_url, std::string_view token);

}  // namespace kep::runner
