#pragma once

// Drafting the answers the manifest scan cannot know (what the product is for, its scope,
// conventions and rules) by letting the agent read the repository once, read-only.

#include <optional>
#include <string>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/scaffold/answers.h"
#include "kep/scaffold/detect.h"

namespace kep::scaffold {

// The draft as the agent returns it.
struct Inference {
  std::string Name;
  std::string Description;
  std::vector<std::string> InScope;
  std::vector<std::string> OutOfScope;
  scaffold::Stack Stack;  // Preset and Notes are not part of the draft
  std::vector<std::string> Conventions;
  std::vector<std::string> Rules;
  std::string CheckCmd;
  std::vector<std::string> RunCmds;
  std::string MigrateCmd;

  bool operator==(const Inference&) const = default;
};

// The JSON Schema the agent must answer in: every property required, nothing else allowed.
std::string inferSchema();
// The instructions, with the scan as indented JSON in them.
std::string inferPrompt(const Detection& d);

struct InferOptions {
  std::string program = "claude";
  Duration limit = std::chrono::seconds(240);  // the run is killed when it is reached
};

// Runs the agent in the repository folder. Errors are one line: "claude: <cause>",
// "claude returned no JSON result" or "no draft: <the agent's own words>".
Result<Inference> Infer(const Context& ctx, const std::string& repo, const Detection& d,
                        const InferOptions& opts = {});

// The reply envelope's draft, or the error Infer reports for it.
Result<Inference> decodeReply(std::string_view out);

// The previous answers with what they lack filled in: from the draft (when there is one) and
// the scan. A stack that already has a language is kept whole; an empty list or blank text is
// what counts as lacking.
Answers merge(const std::optional<Inference>& draft, Answers prev, const Detection& d);

}  // namespace kep::scaffold
