#pragma once

// Issue identifiers as they reach the orchestrator from outside (merged branch names, an
// agent's slice list, the command line), and relay texts bound for one log line.

#include <optional>
#include <string>
#include <string_view>

namespace kep::orchestrator {

// A Linear issue identifier: a team key (a letter, then letters, digits or '_', at most 16),
// a hyphen and a number of at most 12 digits, in any letter case. What passes is safe as a
// path part, a branch prefix and a relay path segment.
bool isIssueIdentifier(std::string_view s);

// The upper-cased identifier a merged branch starts with ("vel-12-add-login" gives VEL-12):
// letters, a hyphen and digits at the very start, followed by a hyphen. None otherwise.
std::optional<std::string> identifierFromBranch(std::string_view branch);

// The worktree folder name of a project's planning: "proj-" and the first eight characters of
// its id (a shorter id whole), so two projects never share one.
std::string projectKey(std::string_view project_id);

// The text with every control character (line breaks included) turned into a blank and
// surrounding blanks trimmed, so an outside sentence can't forge or split log lines.
std::string oneLine(std::string_view s);

}  // namespace kep::orchestrator
