#include "kep/workspace/workspace.h"

#include "kep/base/fs.h"
#include "kep/base/text.h"

namespace kep::workspace {

namespace {

bool isSpecialName(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Reference {
  std::string_view name;  // empty: nothing to look up
  size_t width;           // characters after the '$' that the reference takes
};

// What follows a '$' (s is not empty). A zero width with an empty name means the '$' stays.
Reference readReference(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isSpecialName(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}" is dropped
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // an unclosed "${" loses the two characters
  }
  if (isSpecialName(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string expandBrief(std::string_view text, const std::map<std::string, std::string>& env) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto dollar = text.find('$', i);
    if (dollar == std::string_view::npos || dollar + 1 >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    auto ref = readReference(text.substr(dollar + 1));
    if (!ref.name.empty()) {
      auto it = env.find(std::string(ref.name));
      if (it != env.end()) out += it->second;
    } else if (ref.width == 0) {
      out += '$';
    }
    i = dollar + 1 + ref.width;
  }
  return out;
}

std::string Brief(const config::Config& cfg, const Workspace& ws) {
  auto text = fs::readFile(fs::join(cfg.Repo, ".kep/brief.md"));
  if (!text) return "";
  return expandBrief(*text, ws.Env);
}

std::vector<std::string> AllowedTools(const config::Config& cfg) {
  std::vector<std::string> tools;
  auto text = fs::readFile(fs::join(cfg.Repo, ".kep/allowed-tools"));
  if (!text) return tools;
  for (const auto& raw : text::split(*text, "\n")) {
    auto line = text::trimUnicode(raw);
    if (line.empty() || line.front() == '#') continue;
    tools.emplace_back(line);
  }
  return tools;
}

}  // namespace kep::workspace
