#pragma once

// The hook contract of .kep/setup and .kep/teardown, used by Ensure and Remove.

#include <map>
#include <string>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/config/config.h"
#include "kep/workspace/workspace.h"

namespace kep::workspace {

// The seven KEP_ variables a hook receives (and Ensure puts into Workspace.Env).
std::map<std::string, std::string> kepVariables(const config::Config& cfg, const Workspace& ws,
                                                const std::string& identifier);

// This program's environment followed by the KEP_ variables, which win over inherited ones.
std::vector<std::string> hookEnv(const config::Config& cfg, const Workspace& ws, const std::string& identifier);

// Runs Repo/.kep/<name> (skipped when missing) and returns the variables it printed. Its
// standard error goes to the hook log; a failure reads ".kep/<name> failed: <cause>".
Result<std::map<std::string, std::string>> runHook(const Context& ctx, const config::Config& cfg,
                                                   const Workspace& ws, const std::string& identifier,
                                                   const std::string& name);

// Appends "--- <local time>\n<stderr>\n" to StateDir/logs/<key>-<name>.log (0700 folder,
// 0600 file); does nothing when the log cannot be opened.
void logHook(const config::Config& cfg, const std::string& key, const std::string& name, std::string_view err);

}  // namespace kep::workspace
