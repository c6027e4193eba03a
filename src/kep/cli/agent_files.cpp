#include "kep/cli/agent_files.h"

#include <vector>

#include <fmt/format.h>

#include "kep/base/text.h"
#include "kep/runner/agent_def.h"

namespace kep::cli {

namespace {

// What every definition must hold, said after whatever is wrong.
std::string mustHold() {
  std::vector<std::string> keys;
  for (std::string_view key : kAgentKeys) keys.push_back(fmt::format("`{}:`", key));
  return fmt::format("it must start with a line of three hyphens, then {} lines, then another line of three hyphens "
                     "and the agent's instructions",
                     text::join(keys, " and "));
}

}  // namespace

std::string agentDefinitionProblem(std::string_view agent, std::string_view text) {
  // The runner's own reading decides whether there is front matter at all.
  if (!runner::parseAgentDefinition(agent, text)) return "has no front matter: " + mustHold();
  // It matched "---\n<front matter>\n---\n...": the front matter starts after the first line
  // and ends at the first line of three hyphens after it.
  std::string_view front = text.substr(4);
  front = front.substr(0, front.find("\n---\n"));
  std::vector<std::string> missing;
  for (std::string_view key : kAgentKeys) {
    if (runner::frontmatterField(front, key).empty()) missing.push_back(fmt::format("`{}:`", key));
  }
  if (missing.empty()) return "";
  return fmt::format("has no {} in its front matter: {}", text::join(missing, " or "), mustHold());
}

}  // namespace kep::cli
