#pragma once

// What `kep start` says about itself before anything else: the settings it runs with, so a
// log read days later (the journal, a tmux scrollback) says which relay, repository, team,
// parallelism and agent it was.

#include "kep/base/context.h"
#include "kep/config/config.h"

namespace kep::cli {

// Logs the start-up settings, two "[kep]" lines; asks the agent program for its version
// (a program that does not run is logged as such, and kep goes on).
void logStartSettings(const Context& ctx, const config::Config& cfg);

}  // namespace kep::cli
