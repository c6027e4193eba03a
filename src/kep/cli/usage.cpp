#include "kep/cli/usage.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kep/base/text.h"

namespace kep::cli {

const char* const kUsage = R"usage(kep runs Linear issues through a repo's agents, unattended.

Usage: kep [--home DIR] <command> [args]

  init [DIR]            set a project up for kep, interactively (--no-input, --force)
  login                 sign this machine in to the relay (with your Linear account)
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
  status --json         the jobs as a JSON array, for scripts
  show VEL-12           one job: status, questions waiting for you, runs and their cost
  logs VEL-12 [-f]      the agent's transcript of the job's latest run (-f: follow it)
  forget VEL-12         remove a done, failed or stopped job from the list

--home (or KEP_HOME) is the folder holding kep.env and state/. Inside a
project set up with `kep init`, it defaults to the project's .kep/local/.
`kep <command> --help` shows how to use one command.
)usage";

namespace {

struct CommandUsage {
  std::string_view name;
  std::string_view text;
};

// Each command's own page: the line to type, what it does, its flags, an example.
constexpr std::array kCommandUsages{
    CommandUsage{"init", R"(Usage: kep init [--no-input] [--force] [DIR]

Sets the project in DIR (default: the current folder) up for kep. On a terminal it is an
interview; it then writes PROJECT.md, CLAUDE.md, .claude/agents/, .kep/ and
.kep/local/kep.env, signs in to the relay and registers the repository.

  --no-input  ask nothing: write the files from earlier answers and a scan of the repository
  --force     replace PROJECT.md, the agents and the hooks even when they exist

Example:
  kep init ~/src/app
)"},
    CommandUsage{"login", R"(Usage: kep login

Signs this machine in to the relay (with your Linear account): open the address it prints
and confirm the code. The relay is KEP_RELAY_URL, else the one this machine signed in to
before. The sign-in is kept in the state folder, never in kep.env.

Example:
  KEP_RELAY_URL=https://relay.example.com kep login
)"},
    CommandUsage{"logout", R"(Usage: kep logout

Signs this machine out: tells the relay and forgets the sign-in. The relay's address stays
remembered, so a later `kep login` signs in there again.

Example:
  kep logout
)"},
    CommandUsage{"whoami", R"(Usage: kep whoami

Prints who this machine is signed in as, in which organization, and on which relay.

Example:
  kep whoami
)"},
    CommandUsage{"start", R"(Usage: kep start

Runs until stopped (Ctrl-C or SIGTERM): receives work from the relay and builds it, up to
MAX_PARALLEL issues at once. Its first lines say what it runs with; then one line per event
and stage. Keep it running in tmux or as a systemd user service (see the README).

Example:
  kep start
)"},
    CommandUsage{"status", R"(Usage: kep status [--json]

What's queued, running and waiting: one line per job (its ref, status, stage, returns and
the last stages it ran), its note under it, and a last line when no `kep start` is running
to move the jobs on.

  --json  the jobs as a JSON array, for scripts (a waiting job carries its questions)

Examples:
  kep status
  kep status --json
)"},
    CommandUsage{"run", R"(Usage: kep run VEL-12

Queues an issue without delegating it in Linear. The running `kep start` claims it from the
relay (so no other machine builds it) and runs it from the stage its Linear state calls for.

Example:
  kep run VEL-12
)"},
    CommandUsage{"stop", R"(Usage: kep stop VEL-12

Stops an issue's (or a project's) run: the running `kep start` ends its agent and marks the
job stopped. `kep run VEL-12` picks it up again later.

Example:
  kep stop VEL-12
)"},
    CommandUsage{"answer", R"(Usage: kep answer VEL-12 "text"

Answers the questions a paused stage asked (`kep show VEL-12` prints them). The running
`kep start` goes on with the answer; replying on the Linear issue does the same.

Example:
  kep answer VEL-12 "Keep the old endpoint for one release, then remove it."
)"},
    CommandUsage{"conflicts", R"(Usage: kep conflicts VEL-12

Starts conflict recovery on the issue's open pull request: its branch is brought up to date
with main and reviewed again.

Example:
  kep conflicts VEL-12
)"},
    CommandUsage{"check", R"(Usage: kep check [--fix]

Tells whether this machine and repository are ready to build: the relay sign-in, the
repository's registration and webhook, the Linear teams' states and labels, the hook files,
origin and the agent definitions on origin/main, the agent program, and docker when the
set-up hook uses it. Exits 1 when any line reports a problem.

  --fix  first ask the relay to create the missing workflow states and labels

Example:
  kep check --fix
)"},
    CommandUsage{"env", R"(Usage: kep env up|down VEL-12

Builds (up) or removes (down) an issue's workspace by hand: its git worktree under
KEP_WORKTREES_DIR, with the set-up or teardown hook run. `up` prints the folder, the branch
and the values the hook set.

Example:
  kep env up VEL-12
)"},
    CommandUsage{"show", R"(Usage: kep show VEL-12

One job at a glance: its status, stage (how long a running one has run, in which slot), the
questions it waits on and how to answer them, note, worktree, branch, pull request, whole
history, and every agent run with its outcome, time and cost. Takes an issue identifier or
a project id, in any letter case.

Example:
  kep show vel-12
)"},
    CommandUsage{"logs", R"(Usage: kep logs VEL-12 [STAGE] [-f]

The agent's transcript of the job's latest run, or of its latest run of STAGE.

  -f  follow a running stage as it writes (also --follow)

Example:
  kep logs VEL-12 qa
)"},
    CommandUsage{"forget", R"(Usage: kep forget VEL-12

Removes a done, failed or stopped job, with its run records, so `kep status` stays short.
A job that is queued, running, waiting or has an open pull request is never removed: stop
it first.

Example:
  kep forget VEL-12
)"},
    CommandUsage{"version", R"(Usage: kep version

Prints kep and the version of this build.

Example:
  kep version
)"},
    CommandUsage{"help", R"(Usage: kep help

Prints the list of commands; `kep <command> --help` prints one command's usage.

Example:
  kep status --help
)"},
};

// Edits between two words, a swap of neighbours counting as one (what a typist does).
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string_view commandUsage(std::string_view name) {
  if (name == "-h" || name == "--help") name = "help";
  for (const auto& u : kCommandUsages) {
    if (u.name == name) return u.text;
  }
  return {};
}

std::string_view nearestCommand(std::string_view word) {
  // Long, wild words are not typing slips: suggesting for them would only guess.
  if (word.empty() || word.size() > 32) return {};
  const std::string typed = text::lower(word);
  std::string_view best;
  size_t best_distance = 0;
  for (const auto& u : kCommandUsages) {
    size_t d = editDistance(typed, u.name);
    // Close means a slip or two, and never most of the word.
    size_t limit = std::min<size_t>(2, std::max<size_t>(1, u.name.size() / 3));
    if (d > limit) continue;
    if (best.empty() || d < best_distance) {
      best = u.name;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace kep::cli
