#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/config/config.h"

namespace kep::cli {

// Reads an issue's title (through Linear), which names the branch a pipeline builds on.
using TitleReader = std::function<Result<std::string>(const Context& ctx, const std::string& identifier)>;

// `kep env up|down VEL-12`: builds a workspace by hand and prints its folder, the branch the
// pipeline will use (and whether it exists yet), and its variables (PATH and names that look
// secret left out, URL passwords masked), or removes it. `args` are the words after `env`.
// The title reader may be empty or fail: the branch is then named after a stand-in title and
// said to be one. The command table calls it with a background context: a workspace built by
// hand is not cut short.
Result<void> EnvCommand(const Context& ctx, const config::Config& cfg, const std::vector<std::string>& args,
                        std::ostream& out, const TitleReader& title = nullptr);

}  // namespace kep::cli
