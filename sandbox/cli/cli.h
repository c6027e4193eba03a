#pragma once

// The client commands of kep-sandbox: they act as the people around kep (create issues,
// delegate, prompt, comment, merge) against a running sandbox and show what happened.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace kep::sandbox::cli {

// The command list, as `kep-sandbox --help` prints it.
void PrintUsage(std::FILE* out);

// argv[0] is the command word ("show", "delegate", ...). Returns the exit code: 0, 1 for a
// failed request, 2 for a usage error.
int Main(int argc, char** argv);

// What `show` prints for an issue read back from /sandbox/issues/<id>.
std::string FormatIssue(const nlohmann::json& issue);
// What `jobs` prints for /sandbox/status.
std::string FormatJobs(const nlohmann::json& status);

}  // namespace kep::sandbox::cli
