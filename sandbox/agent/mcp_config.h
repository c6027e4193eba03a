#pragma once

#include <string>

#include "kep/base/error.h"

namespace kep::sandbox::agent {

// Where the Linear tool server is and how to reach it, from the MCP configuration file.
struct McpConfig {
  std::string relay_url;  // the relay's base URL (the server URL without /v1/linear/mcp)
  std::string token;      // the bearer token, without "Bearer "
  std::string dir;        // the folder holding the file; the agent keeps its memory beside it
};

// Reads mcpServers.linear-server: an http server whose URL ends in /v1/linear/mcp and whose
// Authorization header is a bearer token.
Result<McpConfig> readMcpConfig(const std::string& path);

}  // namespace kep::sandbox::agent
