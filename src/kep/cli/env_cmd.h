#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/config/config.h"

namespace kep::cli {

// `kep env up|down VEL-12`: builds a workspace by hand and prints its folder, branch and
// variables (PATH and names that look secret left out, URL passwords masked), or removes it. `args` are the
// words after `env`. The command table calls it with a background context: a workspace
// built by hand is not cut short.
Result<void> EnvCommand(const Context& ctx, const config::Config& cfg, const std::vector<std::string>& args,
                        std::ostream& out);

}  // namespace kep::cli
