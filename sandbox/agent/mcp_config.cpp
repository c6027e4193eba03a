/*
 * Reads the MCP configuration file and takes the relay base URL and bearer token from its
 * linear-server entry, plus the folder that holds the file. Every check that fails returns an
 * error naming the path, so a malformed file is refused before any value is built.
 */
#include "sandbox/agent/mcp_config.h"

#include <nlohmann/json.hpp>

#include "kep/base/fs.h"
#include "kep/base/text.h"

namespace kep::sandbox::agent {

Result<McpConfig> readMcpConfig(const std::string& path) {
  auto data = fs::readFile(path);
  if (!data) return fail(wrap(data.error(), "reading the MCP configuration"));
  // Parses without exceptions: bad JSON comes back as a discarded value, which the next line
  // checks.
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return failf("MCP configuration {}: not a JSON object", path);
  const auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object() || !servers->contains("linear-server")) {
    return failf("MCP configuration {}: no mcpServers.linear-server", path);
  }
  const nlohmann::json& server = (*servers)["linear-server"];
  if (!server.is_object() || server.value("type", "") != "http") {
    return failf("MCP configuration {}: linear-server is not an http server", path);
  }
  const std::string url = server.value("url", "");
  constexpr std::string_view kSuffix = "/v1/linear/mcp";
  if (!text::endsWith(url, kSuffix)) {
    return failf("MCP configuration {}: linear-server URL {} is not a relay's Linear endpoint", path,
                 text::quote(url));
  }
  std::string auth;
  if (auto h = server.find("headers"); h != server.end() && h->is_object()) {
    auth = h->value("Authorization", "");
  }
  constexpr std::string_view kBearer = "Bearer ";
  // An Authorization that is exactly "Bearer " is refused too, so the token is never empty.
  if (!text::startsWith(auth, kBearer) || auth.size() == kBearer.size()) {
    return failf("MCP configuration {}: linear-server has no bearer token", path);
  }
  McpConfig cfg;
  // Cuts the fixed suffix, so "<base>/v1/linear/mcp" becomes "<base>"; endsWith above guarantees
  // the suffix is present.
  cfg.relay_url = url.substr(0, url.size() - kSuffix.size());
  cfg.token = auth.substr(kBearer.size());
  const auto slash = path.rfind('/');
  // A bare file name with no slash means the current folder. "/cfg/mcp.json" gives "/cfg".
  cfg.dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  return cfg;
}

}  // namespace kep::sandbox::agent
