#pragma once

// The project files `kep init` writes: rendered from the templates carried in the program,
// filled from the answers, written with fixed modes and keep rules.

#include <string>
#include <vector>

#include "kep/base/error.h"
#include "kep/scaffold/answers.h"
#include "kep/scaffold/template.h"

namespace kep::scaffold {

// One template and the file it becomes.
struct FileTarget {
  const char* Template;  // path in the template tree
  const char* Target;    // relative to the repository
  unsigned Mode;
};
// The eleven targets in the order they are written.
const std::vector<FileTarget>& fileMap();

// What Write did, each list in the order the items were handled.
struct Report {
  std::vector<std::string> Created;
  std::vector<std::string> Updated;
  std::vector<std::string> Kept;
};

// Writes the project files into the repository (absolute path). Existing files are kept
// unless force is set, except .kep/local/kep.env, which takes the answers' values in place
// and keeps every other line (force rewrites it from the template). Never writes outside the
// repository.
Result<Report> Write(const std::string& repo, bool force, Answers answers);

// An existing kep.env (current) brought up to the rendered template: the values the answers
// own (GITHUB_REPO, MAX_PARALLEL) replaced in place, the template's settings the file lacks
// appended with their comments, and every other line kept as it was.
std::string mergeEnvFile(std::string_view current, std::string_view rendered);

// The record the templates see: display-ready texts over the answers themselves, which stay
// reachable (also as .Answers when a display field shadows one).
tmpl::Value view(const Answers& a);
// Renders one template of the tree against a view; errors read "template <path>: <cause>".
Result<std::string> render(const std::string& path, const tmpl::Value& v);

// "- a\n- b", or the ADAPT marker for an empty list.
std::string bullets(const std::vector<std::string>& items, std::string_view marker);
// The value, or the ADAPT marker when it is blank.
std::string orAdapt(const std::string& value, std::string_view marker);

// Appends the missing entries to .gitignore under one comment; true when it added any.
Result<bool> ensureGitignore(const std::string& repo, const std::vector<std::string>& entries);
// Copies the running program to <repo>/kep unless something is already there; true when it
// copied. A failed copy leaves nothing behind.
Result<bool> copyBinary(const std::string& repo);
// The same with the program file given (what copyBinary finds through /proc/self/exe).
Result<bool> copyBinaryFrom(const std::string& repo, const std::string& program);
// owner/name of a GitHub origin remote, or empty text.
std::string DetectGitHubRepo(const std::string& repo);

}  // namespace kep::scaffold
