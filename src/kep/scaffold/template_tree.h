#pragma once

// The templates carried inside the program (generated from src/kep/scaffold/templates/).

#include <optional>
#include <span>
#include <string_view>

namespace kep::scaffold {

struct TemplateFile {
  std::string_view Path;  // "templates/agents/qa.md"
  std::string_view Data;
};

// Every template, sorted by path.
std::span<const TemplateFile> templateFiles();

// One template by path, or none.
inline std::optional<std::string_view> templateFile(std::string_view path) {
  for (const auto& f : templateFiles()) {
    if (f.Path == path) return f.Data;
  }
  return std::nullopt;
}

}  // namespace kep::scaffold
