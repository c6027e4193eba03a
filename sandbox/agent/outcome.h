#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kep::sandbox::agent {

// The structured result a stage returns; only the members that carry something are written,
// as the result schema allows no others.
struct Outcome {
  std::string outcome{};
  std::string summary{};
  std::vector<std::string> questions{};
  std::vector<std::string> findings{};
  std::vector<std::pair<std::string, std::string>> slices{};  // issue, repo alias
  std::string pr_url{};

  nlohmann::json toJson() const;
};

// The outcome values the --json-schema allows, in its order; empty when it names none.
std::vector<std::string> allowedOutcomes(const nlohmann::json& schema);

}  // namespace kep::sandbox::agent
