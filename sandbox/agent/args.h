#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kep/base/error.h"

namespace kep::sandbox::agent {

// The agent command line as kep's runner builds it, parsed. Every member mirrors one option.
struct Args {
  std::string prompt;              // -p
  std::string agents_json;         // --agents: {"kep-<agent>": {definition}}
  std::string agent;               // --agent: kep-<agent>
  std::string output_format;       // --output-format: only stream-json is spoken here
  bool verbose = false;            // --verbose
  std::string json_schema;         // --json-schema
  std::string permission_mode;     // --permission-mode
  std::string permission_prompts;  // --permission-prompts
  std::string mcp_config;          // --mcp-config: path of the MCP configuration file
  bool strict_mcp_config = false;  // --strict-mcp-config
  std::vector<std::string> allowed_tools;     // --allowedTools pattern...
  std::vector<std::string> disallowed_tools;  // --disallowedTools pattern...
  std::string resume;              // --resume <id>
  std::string session_id;          // --session-id <uuid>
  std::string max_budget_usd;      // --max-budget-usd <dollars>; empty: no cap

  // The conversation this call belongs to: the resumed one or the new one.
  const std::string& conversation() const { return resume.empty() ? session_id : resume; }
};

// Parses the arguments after the program name. Unknown options, missing values, a stream
// format other than stream-json without --verbose, both or neither of --resume and
// --session-id, and a session id that is not a lower-case UUID are refused, the way the
// real command refuses what it does not understand.
Result<Args> parseArgs(const std::vector<std::string>& argv);

// True for a 36-character lower-case hyphenated UUID.
bool isUUID(const std::string& s);

}  // namespace kep::sandbox::agent
