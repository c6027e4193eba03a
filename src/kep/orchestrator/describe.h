#pragma once

// How an agent's step reads in Linear: one short line per tool call or thought, with paths
// shortened to the worktree and anything that looks like a secret hidden. Pure functions,
// shared by the narrator and by anything else that shows an agent's steps to a person.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kep::orchestrator {

// Longest shown tool parameter and thought, in Unicode code points.
inline constexpr size_t kMaxParameter = 120;
inline constexpr size_t kMaxThought = 280;

// One line for the agent session: a tool step (action and its objects) or a thought.
struct Activity {
  std::string action;               // "Read", "Ran", ...; empty for a thought
  std::vector<std::string> params;  // the step's objects, at most three
  int more = 0;                     // further distinct objects merged in beyond the three
  std::string text;                 // the thought's text
  bool ephemeral = false;           // a thought the next thought may replace
  // The distinct objects counted in `more`, so merging the same one twice counts it once.
  std::vector<std::string> extra;

  // params joined with ", ", then " +N more" when more is above zero.
  std::string parameter() const;
  bool thought() const { return action.empty(); }
};

// The activity for one step: a tool call (name and raw JSON input) or a text block (name
// empty). Nothing for steps not worth showing (TodoWrite, StructuredOutput, blank text).
// Malformed input gives empty parameters, never an error.
std::optional<Activity> describe(std::string_view name, std::string_view input, std::string_view text,
                                 std::string_view dir, const std::vector<std::string>& secrets);

// An absolute path relative to dir; a path outside dir becomes its base name; anything else
// is returned unchanged.
std::string relPath(std::string_view path, std::string_view dir);

// Hides secrets: the given values, secret-looking assignments, URL credentials,
// Authorization header credentials and well-known token formats all become "***".
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

// At most max code points: a longer text keeps max-1 of them and gets "…". An invalid UTF-8
// byte counts as one code point.
std::string clip(std::string_view s, size_t max);

}  // namespace kep::orchestrator
