#pragma once

// The agent stand-in's other road: the read-only draft `kep init` asks for (`-p PROMPT
// --model haiku --output-format json --json-schema ... --tools ...`). It reads the repository
// the way the prompt asks (README, contributing notes, the manifest scan handed over in the
// prompt) and answers with the JSON reply envelope whose structured output fills the schema.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kep/base/error.h"

namespace kep::sandbox::agent {

// True when the argument list asks for a one-shot JSON reply, not a streamed stage.
bool isDraftCall(const std::vector<std::string>& argv);

// The draft call's arguments, checked as strictly as the stage's: exactly what the wizard
// sends, each once.
struct DraftArgs {
  std::string prompt;
  std::string model;
  std::string json_schema;
  std::string tools;
  std::vector<std::string> allowed_tools;
};
Result<DraftArgs> parseDraftArgs(const std::vector<std::string>& argv);

// The draft of the repository in `dir`: every property the schema names, nothing else.
// The scan in the prompt gives the stack and the commands; the README the name, the
// description and the scope; CONTRIBUTING.md the conventions.
nlohmann::json draftFor(const std::string& dir, const std::string& prompt);

// Runs a draft call: the reply envelope on standard output. Returns the exit code (2 for
// arguments the agent command would refuse, with one line on standard error).
int DraftMain(const std::vector<std::string>& argv);

}  // namespace kep::sandbox::agent
