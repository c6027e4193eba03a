/*
 * Turns a stage result into the JSON its schema accepts, and reads the allowed outcome values back
 * out of that schema.
 */
#include "sandbox/agent/outcome.h"

namespace kep::sandbox::agent {

nlohmann::json Outcome::toJson() const {
  // outcome and summary are always written, even when empty; the other members are written only
  // when they hold something. Each slice becomes an object such as
  // {"issue":"VEL-13","repo":"api"}, and pr_url is written as prUrl.
  nlohmann::json j = {{"outcome", outcome}, {"summary", summary}};
  if (!questions.empty()) j["questions"] = questions;
  if (!findings.empty()) j["findings"] = findings;
  if (!slices.empty()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& [issue, repo] : slices) arr.push_back({{"issue", issue}, {"repo", repo}});
    j["slices"] = arr;
  }
  if (!pr_url.empty()) j["prUrl"] = pr_url;
  return j;
}

std::vector<std::string> allowedOutcomes(const nlohmann::json& schema) {
  std::vector<std::string> out;
  // Walks properties.outcome.enum. A missing or mistyped level at any depth gives an empty list,
  // and enum entries that are not strings are skipped.
  if (!schema.is_object()) return out;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return out;
  auto oc = props->find("outcome");
  if (oc == props->end() || !oc->is_object()) return out;
  auto en = oc->find("enum");
  if (en == oc->end() || !en->is_array()) return out;
  for (const auto& v : *en) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace kep::sandbox::agent
