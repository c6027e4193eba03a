#include "kep/runner/command.h"

#include <uuid/uuid.h>

#include <exception>

#include <nlohmann/json.hpp>

#include "kep/base/fs.h"

namespace kep::runner {

const std::vector<std::string> kAllowedTools = {
    "mcp__linear-server", "Read",        "Edit",
    "Write",              "Glob",        "Grep",
    "Bash(git:*)",        "Bash(gh pr create:*)", "Bash(gh pr view:*)",
    "Bash(gh auth token:*)", "Bash(curl:*)", "Bash(node:*)",
    "Bash(npx:*)",
};

const std::vector<std::string> kDisallowedTools = {
    "Bash(git push --force:*)", "Bash(git push -f:*)",    "Bash(git push origin main:*)",
    "Bash(gh pr merge:*)",      "Bash(git reset --hard:*)", "Bash(docker rm:*)",
};

std::vector<std::string> commandArgs(const CommandSpec& spec, const std::string& prompt, const std::string& session,
                                     bool resume) {
  std::vector<std::string> args = {
      "-p",
      prompt,
      "--agents",
      spec.Agent.JSON,
      "--agent",
      spec.Agent.Name,
      "--output-format",
      "stream-json",
      "--verbose",
      "--json-schema",
      spec.Schema,
      "--permission-mode",
      "auto",
      "--permission-prompts",
      "none",
      "--mcp-config",
      spec.MCPConfigPath,
      "--strict-mcp-config",
      "--allowedTools",
  };
  args.insert(args.end(), kAllowedTools.begin(), kAllowedTools.end());
  args.insert(args.end(), spec.ExtraTools.begin(), spec.ExtraTools.end());
  args.emplace_back("--disallowedTools");
  args.insert(args.end(), kDisallowedTools.begin(), kDisallowedTools.end());
  args.emplace_back(resume ? "--resume" : "--session-id");
  args.push_back(session);
  if (!spec.MaxBudgetUSD.empty()) {
    args.emplace_back("--max-budget-usd");
    args.push_back(spec.MaxBudgetUSD);
  }
  return args;
}

kep::Result<void> checkArgumentSizes(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].size() <= kMaxArgument) continue;
    std::string name = i > 0 && args[i - 1].starts_with('-') ? args[i - 1] : fmt::format("#{}", i + 1);
    return failf("the agent's {} argument is {} bytes, over the limit of {} bytes for one argument", name,
                 args[i].size(), kMaxArgument);
  }
  return {};
}

std::string newSessionID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

std::string mcpConfigJSON(std::string_view relay_url, std::string_view token) {
  nlohmann::ordered_json server;
  server["type"] = "http";
  server["url"] = std::string(relay_url) + "/v1/linear/mcp";
  server["headers"]["Authorization"] = "Bearer " + std::string(token);
  nlohmann::ordered_json cfg;
  cfg["mcpServers"]["linear-server"] = std::move(server);
  return cfg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

kep::Result<std::string> writeMCPConfig(const std::string& state_dir, std::string_view relay_url, std::string_view token) {
  std::string dir = fs::join(state_dir, "mcp");
  if (auto r = fs::mkdirAll(dir, 0700); !r) return fail(r.error());
  std::string path = fs::join(dir, "linear-app.json");
  if (auto r = fs::writeFileAtomic(path, mcpConfigJSON(relay_url, token), 0600); !r) return fail(r.error());
  return path;
}

}  // namespace kep::runner
