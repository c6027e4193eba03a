#include "kep/cli/check.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "kep/base/check_report.h"
#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/cli/account_cmds.h"
#include "kep/cli/agent_files.h"
#include "kep/cli/programs.h"
#include "kep/linear/client.h"
#include "kep/protocol/records.h"
#include "kep/shell/shell.h"
#include "kep/teamsetup/teamsetup.h"

namespace kep::cli {

namespace {

constexpr auto kLinearTimeout = std::chrono::seconds(30);

constexpr std::array<std::string_view, 5> kHookNames = {"setup", "teardown", "brief.md", "bin", "allowed-tools"};

// A fetch of main may take longer than a program's answer (programs.h).
constexpr auto kFetchTimeout = std::chrono::seconds(60);

using Report = CheckReport;

shell::Output git(const Context& ctx, const config::Config& cfg, std::vector<std::string> args,
                  Duration timeout = kProgramTimeout) {
  args.insert(args.begin(), {"-C", cfg.Repo});
  shell::Options opts;
  opts.allow_exit = true;
  opts.timeout = timeout;
  opts.output_limit = 4 * 1024 * 1024;
  return shell::Run(ctx, "git", args, opts);
}

std::string listOr(const std::vector<std::string>& items, std::string_view none) {
  return items.empty() ? std::string(none) : text::join(items, ", ");
}

// The team keys the Linear part works on; empty when the registry could not be read.
std::vector<std::string> registry(const Context& ctx, const config::Config& cfg, const relay::Client& relay,
                                  Report& out) {
  std::vector<std::string> keys;
  auto hook = relay.RegisterRepo(ctx, protocol::RepoRegistration{.Repo = cfg.GitHubRepo});
  if (!hook) {
    out.problem("Repo registry: " + hook.error().message());
  } else {
    // Without the webhook, merges never reach kep: the issue stays In PR and nothing waits on it.
    std::string text = fmt::format("Repo: {} builds for {}; alias {}; default for {}; webhook {}", cfg.GitHubRepo,
                                   listOr(hook->Teams, "no team"), hook->Alias.empty() ? "(none)" : hook->Alias,
                                   listOr(hook->DefaultFor, "no team"),
                                   hook->Verified ? "verified" : "not verified yet (GitHub's ping hasn't arrived)");
    if (hook->Verified) {
      out.ok(text);
    } else {
      out.problem(text);
    }
    keys = hook->Teams;
  }
  if (keys.empty() && !cfg.LinearTeamKey.empty()) keys.push_back(cfg.LinearTeamKey);
  return keys;
}

void fixTeams(const Context& ctx, linear::Client& lin, const std::vector<std::string>& keys, Report& out) {
  std::vector<std::string> ids;
  for (const std::string& key : keys) {
    auto team = lin.Team(ctx, key);
    if (!team) {
      out.problem("Linear: " + team.error().message());
      continue;
    }
    ids.push_back(team->ID);
  }
  if (ids.empty()) return;
  auto setups = lin.Setup(ctx, ids);
  if (!setups) {
    out.problem("Linear setup: " + setups.error().message());
    return;
  }
  // What is still missing after the fix shows again in the Linear lines that follow.
  for (const protocol::TeamSetup& setup : *setups) out.ok("Linear setup: " + teamsetup::Summary(setup));
}

// Follows symbolic links, as running a hook does: a link to nothing is no hook.
bool present(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Every hook is optional: a missing one is not a problem.
void hooks(const config::Config& cfg, Report& out) {
  const std::string dir = fs::join(cfg.Repo, ".kep");
  for (std::string_view name : kHookNames) {
    out.ok(fmt::format(".kep/{:<14} {}", name, present(fs::join(dir, name)) ? "found" : "none"));
  }
}

// Each stage's worktree is made from origin/main, and each agent reads its definition there:
// a repository without origin, or whose main was never pushed with the agents, fails its
// first job.
void originAndAgents(const Context& ctx, const config::Config& cfg, Report& out) {
  auto url = git(ctx, cfg, {"remote", "get-url", "origin"});
  if (!url.ok() || url.exit_code != 0 || text::trim(url.out).empty()) {
    std::string where = cfg.GitHubRepo.empty() ? "git@github.com:OWNER/NAME.git"
                                               : fmt::format("git@github.com:{}.git", cfg.GitHubRepo);
    out.problem(fmt::format("origin: none; every job starts from origin/main (add it: git remote add origin {}, "
                            "then git push -u origin main)",
                            text::printable(where)));
    return;
  }
  out.ok("origin: " + text::printable(text::redactURL(text::trim(url.out))));

  auto fetched = git(ctx, cfg, {"fetch", "--quiet", "origin", "main"}, kFetchTimeout);
  if (!fetched.ok() || fetched.exit_code != 0) {
    out.problem("origin: git fetch origin main failed: " + whyFailed(fetched));
  }
  auto main = git(ctx, cfg, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/main^{commit}"});
  if (!main.ok() || main.exit_code != 0) {
    out.problem("origin/main: none; push main first (git push -u origin main), with .claude/agents/ in it");
    return;
  }
  for (std::string_view agent : kAgents) {
    const std::string path = fmt::format(".claude/agents/{}.md", agent);
    const std::string label = fmt::format(".claude/agents/{:<13}", std::string(agent) + ".md");
    auto file = git(ctx, cfg, {"cat-file", "-p", "refs/remotes/origin/main:" + path});
    if (!file.ok() || file.exit_code != 0) {
      out.problem(label + " not on origin/main: write it, commit it and push main (each stage reads its agent "
                          "there)");
      continue;
    }
    if (std::string problem = agentDefinitionProblem(agent, file.out); !problem.empty()) {
      out.problem(fmt::format("{} on origin/main {}", label, problem));
      continue;
    }
    out.ok(label + " found on origin/main");
  }
}

// The agent program must at least start: everything a stage does goes through it.
void agentProgram(const Context& ctx, const config::Config& cfg, Report& out) {
  const std::string bin = text::printable(cfg.ClaudeBin);
  auto version = agentVersion(ctx, cfg);
  if (version) {
    out.ok(fmt::format("Agent: {} {}", bin, text::printable(*version)));
    return;
  }
  out.problem(fmt::format("Agent: {} does not run ({}): install the agent CLI (Claude Code) and sign in to it, or "
                          "set CLAUDE_BIN in kep.env to where it is",
                          bin, version.error().message()));
}

// Does the set-up hook call docker? A word "docker" on a line that is not a comment.
bool setupUsesDocker(const config::Config& cfg) {
  auto script = fs::readFile(fs::join(cfg.Repo, ".kep/setup"), 1 << 20);
  if (!script) return false;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  for (const auto& raw : text::split(*script, "\n")) {
    std::string_view l = text::trim(raw);
    if (l.starts_with("#")) continue;
    for (size_t at = l.find("docker"); at != std::string_view::npos; at = l.find("docker", at + 1)) {
      bool starts = at == 0 || !word(l[at - 1]);
      bool ends = at + 6 == l.size() || !word(l[at + 6]);
      if (starts && ends) return true;
    }
  }
  return false;
}

// What the hooks need that can be known without running them: a docker daemon.
void hookNeeds(const Context& ctx, const config::Config& cfg, Report& out) {
  if (!setupUsesDocker(cfg)) return;
  shell::Options opts;
  opts.allow_exit = true;
  opts.timeout = kProgramTimeout;
  opts.output_limit = 1024 * 1024;
  auto r = shell::Run(ctx, "docker", {"info", "--format", "{{.ServerVersion}}"}, opts);
  if (r.ok() && r.exit_code == 0) {
    std::string version = lastLine(r.out);
    out.ok(fmt::format("Docker: the daemon answers{}, as .kep/setup needs",
                       version.empty() ? std::string() : " (server " + text::printable(version) + ")"));
    return;
  }
  if (r.error && r.exit_code == 0 && r.out.empty() && r.err.empty()) {
    out.problem("Docker: .kep/setup uses docker, but docker does not run here (" + whyFailed(r) +
                "): install it, or change the hook");
    return;
  }
  out.problem("Docker: .kep/setup uses docker, but no docker daemon answers (" + whyFailed(r) +
              "): start it, or change the hook");
}

}  // namespace

bool checkWantsFix(const std::vector<std::string>& args) { return !args.empty() && args.front() == "--fix"; }

Result<void> check(const Context& ctx, const config::Config& cfg, store::Store& store, const relay::Client& relay,
                   bool fix, std::ostream& stream, Duration deadline) {
  Report out(stream);
  // One budget for every call: a relay that stalls makes the rest fail fast, in their places.
  auto [net, cancel] = withTimeout(ctx, deadline);

  if (relay.Token().empty()) {
    out.problem("Relay: not signed in (run `kep login`)");
  } else if (auto me = relay.GetMe(net); !me) {
    out.problem("Relay: " + me.error().message());
  } else {
    saveMe(store, *me);
    out.ok(fmt::format("Relay: signed in as {} (Linear: {})", me->Email, me->LinearName));

    const std::vector<std::string> keys = registry(net, cfg, relay, out);
    linear::Client lin(cfg, [&store](const std::string& key) { return store.Get(key); }, kLinearTimeout);
    if (fix) fixTeams(net, lin, keys, out);
    const std::vector<std::string> problems = lin.Check(net, keys);
    if (problems.empty()) {
      out.ok("Linear: OK");
    } else {
      out.problem("Linear problems:\n- " + text::join(problems, "\n- "));
    }
  }
  cancel();

  hooks(cfg, out);
  originAndAgents(ctx, cfg, out);
  agentProgram(ctx, cfg, out);
  hookNeeds(ctx, cfg, out);
  if (out.problems() > 0) {
    return failf("{} above {} fixing before kep can build here",
                 out.problems() == 1 ? std::string("1 problem") : fmt::format("{} problems", out.problems()),
                 out.problems() == 1 ? "needs" : "need");
  }
  return {};
}

}  // namespace kep::cli
