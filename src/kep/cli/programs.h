#pragma once

// The outside programs kep's set-up depends on, asked whether they run: what `kep check`
// reports and `kep start` logs.

#include <string>
#include <string_view>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/config/config.h"
#include "kep/shell/shell.h"

namespace kep::cli {

// How long such a question may take.
inline constexpr Duration kProgramTimeout = std::chrono::seconds(20);

// The last non-blank line of a program's output, on one line and escaped; empty when none.
std::string lastLine(std::string_view output);

// Why a run failed, in a few words: the last thing it wrote (standard error first), else how
// it ended ("exec: ... not found", a signal, the time limit).
std::string whyFailed(const shell::Output& r);

// `CLAUDE_BIN --version` in the repository: the version line it prints ("runs" when it prints
// none), or why it does not run.
Result<std::string> agentVersion(const Context& ctx, const config::Config& cfg);

}  // namespace kep::cli
