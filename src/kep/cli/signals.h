#pragma once

#include "kep/base/context.h"

namespace kep::cli {

// Prepares this process to run children unattended. Call it once, first thing, before any
// other thread exists:
//  - git never waits on a terminal it cannot read (every child runs in a process group of
//    its own): GIT_TERMINAL_PROMPT=0, and ssh in batch mode unless the user chose the ssh
//    command (GIT_SSH_COMMAND or GIT_SSH), so a passphrase or host-key question fails at once
//    with git's own message;
//  - SIGPIPE is ignored, so a closed connection is an error value, not a dead process;
//  - SIGINT and SIGTERM are taken by one waiting thread. Unless a command asked for them with
//    cancelOnSignals, they end every child group this process started (SIGTERM, then SIGKILL
//    after a short grace) and then the process, as the signal's default action would.
void handleSignals();

// A context cancelled by the next SIGINT or SIGTERM, for a command that winds down by itself
// (and ends its children, shell::TerminateAll) once the context ends. A further signal after
// that ends the children and the process as above. Calls handleSignals if nothing did; later
// calls return the same context.
Context cancelOnSignals();

// When a signal is ending the process (its children are being ended first), waits for it to
// do so and never returns: the command's own failure, seen when its children died, must not
// win the race and exit with a plain error code. Returns at once otherwise.
void awaitSignalExit();

}  // namespace kep::cli
