#include "kep/runner/agent_def.h"

#include <sys/stat.h>

#include <exception>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"

namespace kep::runner {

namespace {

const RE2& frontmatterPattern() {
  // Byte-wise matching: the pattern is ASCII, and a stray invalid UTF-8 byte in a
  // hand-edited file must not make the frontmatter vanish.
  static const RE2 re("(?s)^---\n(.*?)\n---\n(.*)$", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }());
  return re;
}

// The tools list: items trimmed, empty ones dropped, StructuredOutput last so the agent can
// always hand back its result.
std::vector<std::string> toolList(std::string_view field) {
  std::vector<std::string> tools;
  size_t start = 0;
  while (start <= field.size()) {
    size_t comma = field.find(',', start);
    if (comma == std::string_view::npos) comma = field.size();
    auto item = text::trim(field.substr(start, comma - start));
    if (!item.empty()) tools.emplace_back(item);
    start = comma + 1;
  }
  tools.emplace_back("StructuredOutput");
  return tools;
}

// What a definition must hold and where, added to what is wrong with it.
Error setUpFault(std::string_view agent, std::string_view problem) {
  return errorf("{}: it must begin with front matter (a line `---`, the lines `name: {}` and `description: …`, "
                "optionally `tools: …` and `model: …`, then a line `---`) followed by the agent's instructions, and "
                "it must be committed and pushed to origin/main, from which every worktree is made",
                problem, agent);
}

// The file's text; only a regular file counts (a fifo or device in its place would block or
// never end).
kep::Result<std::string> readDefinition(const std::string& dir, std::string_view agent) {
  std::string path = fs::join(dir, ".claude/agents/" + std::string(agent) + ".md");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return failf("read {}: not a regular file", path);
  }
  return fs::readFile(path);
}

}  // namespace

std::string frontmatterField(std::string_view frontmatter, std::string_view field) {
  size_t pos = 0;
  while (pos <= frontmatter.size()) {
    size_t end = frontmatter.find('\n', pos);
    if (end == std::string_view::npos) end = frontmatter.size();
    auto line = frontmatter.substr(pos, end - pos);
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::string(text::trim(line.substr(field.size() + 1)));
    }
    pos = end + 1;
  }
  return {};
}

kep::Result<AgentDefinition> parseAgentDefinition(std::string_view agent, std::string_view text) {
  re2::StringPiece front;
  re2::StringPiece body;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), frontmatterPattern(), &front, &body)) {
    return failf(".claude/agents/{}.md has no frontmatter", agent);
  }
  std::string_view fm(front.data(), front.size());
  std::string description = frontmatterField(fm, "description");
  std::string tools = frontmatterField(fm, "tools");
  std::string model = frontmatterField(fm, "model");

  AgentDefinition def;
  def.Name = "kep-" + std::string(agent);
  try {
    nlohmann::ordered_json d;
    d["description"] = description.empty() ? std::string(agent) : description;
    d["prompt"] = std::string(text::trim(std::string_view(body.data(), body.size())));
    if (!tools.empty()) d["tools"] = toolList(tools);
    if (!model.empty()) d["model"] = model;
    nlohmann::ordered_json agents;
    agents[def.Name] = std::move(d);
    // Invalid UTF-8 in a hand-edited file becomes U+FFFD instead of failing the stage.
    def.JSON = agents.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return failf(".claude/agents/{}.md: {}", agent, e.what());
  }
  return def;
}

kep::Result<void> ValidateAgentDefinition(std::string_view agent, std::string_view text) {
  if (auto def = parseAgentDefinition(agent, text); !def) return fail(setUpFault(agent, def.error().message()));
  return {};
}

Error AgentDefinitionMissing(std::string_view agent, std::string_view cause) {
  if (cause.empty()) return setUpFault(agent, fmt::format(".claude/agents/{}.md is missing", agent));
  return setUpFault(agent, fmt::format(".claude/agents/{}.md cannot be read ({})", agent, cause));
}

kep::Result<AgentDefinition> loadAgentDefinitionForStage(const std::string& dir, std::string_view agent) {
  auto text = readDefinition(dir, agent);
  if (!text) {
    if (is(text.error(), fs::ErrNotExist)) return fail(AgentDefinitionMissing(agent));
    return fail(AgentDefinitionMissing(agent, text.error().message()));
  }
  auto def = parseAgentDefinition(agent, *text);
  if (!def) return fail(setUpFault(agent, def.error().message()));
  return def;
}

kep::Result<AgentDefinition> loadAgentDefinition(const std::string& dir, std::string_view agent) {
  auto text = readDefinition(dir, agent);
  if (!text) return fail(text.error());
  return parseAgentDefinition(agent, *text);
}

}  // namespace kep::runner
