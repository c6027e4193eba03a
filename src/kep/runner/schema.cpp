#include "kep/runner/schema.h"

#include <nlohmann/json.hpp>

#include "kep/base/text.h"
#include "kep/statemachine/tables.h"

namespace kep::runner {

namespace {

using ojson = nlohmann::ordered_json;

ojson stringProp(std::string_view description) {
  ojson p;
  p["type"] = "string";
  p["description"] = description;
  return p;
}

ojson stringList(std::string_view description) {
  ojson p;
  p["type"] = "array";
  p["items"] = {{"type", "string"}};
  p["description"] = description;
  return p;
}

}  // namespace

kep::Result<std::string> resultSchema(std::string_view stage) {
  auto outcomes = statemachine::Outcomes(stage);
  if (outcomes.empty()) return failf("unknown stage {}", text::quote(stage));

  ojson outcome;
  outcome["type"] = "string";
  outcome["enum"] = ojson::array();
  for (auto o : outcomes) outcome["enum"].push_back(o);

  ojson slice;
  slice["type"] = "object";
  slice["additionalProperties"] = false;
  slice["required"] = {"issue", "repo"};
  slice["properties"]["issue"] = stringProp("The issue identifier, e.g. ENG-12.");
  slice["properties"]["repo"] = stringProp("The repo alias, e.g. api.");

  ojson slices;
  slices["type"] = "array";
  slices["description"] =
      "Only with split: the slice issues, in build order, each with the alias of the repo that builds it "
      "(its repo/<alias> label; empty when the brief lists no repos).";
  slices["items"] = std::move(slice);

  ojson schema;
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = {"outcome", "summary"};
  auto& props = schema["properties"];
  props["outcome"] = std::move(outcome);
  props["summary"] = stringProp("Two or three sentences for the owner: what happened and what is next.");
  props["questions"] = stringList("Only with needs_input: every question, each self-contained.");
  props["findings"] = stringList("Only with defects or changes_requested: a short stable title per blocking finding.");
  props["slices"] = std::move(slices);
  props["prUrl"] = stringProp("Only with clean: the pull request URL.");
  return schema.dump();
}

}  // namespace kep::runner
