#include "sandbox/agent/args.h"

#include <cstdlib>
#include <cstddef>
#include <functional>
#include <map>

#include "kep/base/text.h"

namespace kep::sandbox::agent {
namespace {

bool isOption(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

}  // namespace

bool isUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<Args> parseArgs(const std::vector<std::string>& argv) {
  Args a;
  // Options taking exactly one value, and where the value goes.
  const std::map<std::string, std::string Args::*> single = {
      {"-p", &Args::prompt},
      {"--print", &Args::prompt},
      {"--agents", &Args::agents_json},
      {"--agent", &Args::agent},
      {"--output-format", &Args::output_format},
      {"--json-schema", &Args::json_schema},
      {"--permission-mode", &Args::permission_mode},
      {"--permission-prompts", &Args::permission_prompts},
      {"--mcp-config", &Args::mcp_config},
      {"--resume", &Args::resume},
      {"--session-id", &Args::session_id},
      {"--max-budget-usd", &Args::max_budget_usd},
  };
  std::map<std::string, bool> seen;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!isOption(arg)) return failf("unexpected argument {}", text::quote(arg));
    if (seen[arg]) return failf("option {} given twice", arg);
    seen[arg] = true;
    if (auto it = single.find(arg); it != single.end()) {
      if (i + 1 >= argv.size()) return failf("option {} needs a value", arg);
      a.*(it->second) = argv[++i];
      continue;
    }
    if (arg == "--verbose") {
      a.verbose = true;
    } else if (arg == "--strict-mcp-config") {
      a.strict_mcp_config = true;
    } else if (arg == "--allowedTools" || arg == "--disallowedTools") {
      auto& list = arg == "--allowedTools" ? a.allowed_tools : a.disallowed_tools;
      while (i + 1 < argv.size() && !isOption(argv[i + 1])) list.push_back(argv[++i]);
      if (list.empty()) return failf("option {} needs at least one pattern", arg);
    } else {
      return failf("unknown option '{}'", arg);
    }
  }
  if (!seen["-p"] && !seen["--print"]) return failf("this stand-in runs only in print mode (-p)");
  if (a.prompt.empty()) return failf("input must be provided through -p");
  if (a.output_format != "stream-json") {
    return failf("--output-format {} is not spoken here: use stream-json", text::quote(a.output_format));
  }
  if (!a.max_budget_usd.empty()) {
    char* end = nullptr;
    double cap = std::strtod(a.max_budget_usd.c_str(), &end);
    if (end == a.max_budget_usd.c_str() || *end != '\0' || !(cap > 0)) {
      return failf("--max-budget-usd {} is not a positive amount", text::quote(a.max_budget_usd));
    }
  }
  if (!a.verbose) return failf("--output-format=stream-json requires --verbose");
  if (a.json_schema.empty()) return failf("--json-schema is required for a structured result");
  if (a.mcp_config.empty()) return failf("--mcp-config is required: the Linear tools live there");
  if (a.agent.empty() || a.agents_json.empty()) return failf("--agents and --agent are required");
  if (!a.resume.empty() && !a.session_id.empty()) {
    return failf("--session-id cannot be used with --resume");
  }
  if (a.resume.empty() && a.session_id.empty()) return failf("one of --session-id or --resume is required");
  if (!a.session_id.empty() && !isUUID(a.session_id)) {
    return failf("--session-id {} is not a valid UUID", text::quote(a.session_id));
  }
  if (!a.resume.empty() && !isUUID(a.resume)) {
    return failf("--resume {} is not a conversation id", text::quote(a.resume));
  }
  return a;
}

}  // namespace kep::sandbox::agent
