#include "kep/cli/usage.h"

namespace kep::cli {

const char* const kUsage = R"usage(kep runs Linear issues through a repo's agents, unattended.

Usage: kep [--home DIR] <command> [args]

  init [DIR]            set a project up for kep, interactively (--no-input, --force)
  login                 sign this machine in to the relay (Clerk, and your Linear account)
  logout                sign this machine out
  whoami                who this machine is signed in as
  start                 run: receive work from the relay and build it
  status                what's queued, running, waiting
  run VEL-12            queue an issue without delegating it in Linear
  stop VEL-12           stop an issue's run
  answer VEL-12 "text"  answer a paused stage
  conflicts VEL-12      start conflict recovery on an open PR
  check [--fix]         validate the relay sign-in, Linear team, states and labels, and repo hooks
                        (--fix: the relay creates missing states and labels)
  env up|down VEL-12    build or remove a workspace by hand
  version

--home (or KEP_HOME) is the folder holding kep.env and state/. Inside a
project set up with `kep init`, it defaults to the project's .kep/local/.
)usage";

}  // namespace kep::cli
