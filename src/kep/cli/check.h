#pragma once

// `kep check [--fix]`: a few lines telling the user whether this machine and repository are
// ready to build, each saying what to do next.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/config/config.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"

namespace kep::cli {

// How long the whole check may spend on the network, every call together.
inline constexpr Duration kCheckDeadline = std::chrono::seconds(60);

// True when the first word after `check` is exactly --fix; any other words are ignored.
bool checkWantsFix(const std::vector<std::string>& args);

// Reports the relay sign-in (saving who the relay says we are), the registry's view of the
// repository, the Linear teams' missing states and labels (with `fix`, first asking the relay
// to create them), the project's hook files, origin and the agent definitions on origin/main,
// whether the agent program runs and, when the set-up hook uses docker, whether a daemon
// answers: one line each on `out`. Every failure is a line and the check goes on; past
// `deadline` the remaining relay calls print their deadline error. Fails (after every line)
// when any line reported a problem, so scripts can rely on the exit code.
Result<void> check(const Context& ctx, const config::Config& cfg, store::Store& store, const relay::Client& relay,
                   bool fix, std::ostream& out, Duration deadline = kCheckDeadline);

}  // namespace kep::cli
