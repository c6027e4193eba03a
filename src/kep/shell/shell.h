#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"

namespace kep::shell {

// The default cap on each captured output stream of Run.
inline constexpr size_t kOutputLimit = 256 * 1024 * 1024;

// How to run one program.
struct Options {
  std::string dir;                // working folder; empty: the current one
  std::vector<std::string> env;   // NAME=VALUE entries, a later duplicate wins; empty: inherit this process's
  std::string stdin_text;         // standard input; empty: /dev/null
  Duration timeout{0};            // zero or less: no limit beyond the context
  bool allow_exit = false;        // a non-zero exit or a kill is not an error
  // Most bytes kept of standard output and, separately, of standard error. A child printing
  // more is killed and the run fails (even with allow_exit) rather than exhausting memory.
  size_t output_limit = kOutputLimit;
};

// What a run gave back. `error` is set when it failed; code and outputs are kept even then.
struct Output {
  int exit_code = 0;  // the exit status; -1 when killed by a signal; 0 when nothing ran
  std::string out;
  std::string err;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Runs program with an explicit argv (never through a shell) in its own process group.
// The context's end (or the time limit) kills the whole group. On failure the error reads
// "<program> <args joined by blanks>: <cause>: <stderr trimmed, last 2000 bytes>".
Output Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
           const Options& opts = {});

// A long-running child whose standard output is read line by line as it arrives.
struct StreamOptions {
  std::string dir;
  std::vector<std::string> env;   // NAME=VALUE entries, a later duplicate wins; empty: inherit
  std::string stderr_path;        // standard error is appended here (created 0600); empty: discarded
  Duration grace = std::chrono::seconds(30);  // SIGTERM first, SIGKILL after this
  // Each complete line of standard output without its line feed (a last unterminated
  // line too). Called on the calling thread.
  std::function<void(std::string_view line)> on_line;
  // A NAME=VALUE entry added to the child's environment, which its descendants inherit: once
  // the child has exited, every process still carrying it (one that left the process group,
  // a `setsid` daemon) is ended too (see EndMarked). Empty: none.
  std::string mark;
};

// How much of the child's standard error a StreamResult keeps.
inline constexpr size_t kStderrTailBytes = 4096;

struct StreamResult {
  bool started = false;            // false: the program could not be started (see error)
  int exit_code = 0;               // as in Output
  std::optional<Error> error;      // start failure, non-zero exit, or signal death
  bool cut = false;                // the context ended before the child did
  std::string stderr_tail;         // the last kStderrTailBytes of standard error
  size_t descendants_ended = 0;    // marked processes ended after the child (see mark)
};

// Runs program until it exits or ctx ends (then SIGTERM to its group, SIGKILL after the
// grace). Returns once the child has exited and its output is drained, even when a
// grandchild still holds the pipe open, and once the processes carrying opts.mark are gone.
StreamResult Stream(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const StreamOptions& opts);

// Ends every child this process started and has not reaped yet (a shutdown's last step):
// SIGTERM to each child's process group and to every process carrying the mark of a stream
// still running, then SIGKILL to those still there after `grace`. Returns once the SIGKILLs
// are sent; the supervising threads reap the children.
void TerminateAll(Duration grace);

// Makes this process the subreaper of its descendants: an orphaned descendant becomes its
// child instead of init's, so it stays in this process's tree until it is ended and reaped
// here. For the long-running daemon; children reaped as they are found.
Result<void> BecomeSubreaper();

// Ends every other process whose environment holds `entry` (NAME=VALUE), or, with `prefix`,
// an entry that begins with it: SIGTERM, then SIGKILL to those left after `grace`. Returns
// how many were signalled. A process that rewrote its environment before its exec escapes.
size_t EndMarked(std::string_view entry, bool prefix, Duration grace);
// How many children this process started are still running (not reaped).
size_t RunningChildren();

// Keeps `path` listing the process groups of this process's running children, rewritten as
// they start and end, so that a process killed without a chance to end them (kill -9) leaves
// behind what the next one must end. An empty path stops it.
void RecordGroups(const std::string& path);
// Ends the process groups an earlier process listed in `path` that are still alive and still
// its own: SIGTERM, then SIGKILL to those left after `grace`. Returns how many it ended.
size_t EndRecordedGroups(const std::string& path, Duration grace);

}  // namespace kep::shell
