#include "kep/workspace/git.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "kep/base/text.h"
#include "kep/shell/shell.h"

extern char** environ;

namespace kep::workspace {

std::vector<std::string> fetchEnv() {
  static const std::pair<const char*, const char*> kSettings[] = {
      {"maintenance.auto", "false"},
      {"gc.auto", "0"},
  };
  std::vector<std::string> env;
  long long count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("GIT_CONFIG_COUNT=")) {
      // Entries the user passes this way stay; ours follow them.
      count = text::parseInt(entry.substr(17)).value_or(0);
      if (count < 0) count = 0;
      continue;
    }
    env.emplace_back(entry);
  }
  for (const auto& [key, value] : kSettings) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(count) + "=" + key);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(count) + "=" + value);
    ++count;
  }
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(count));
  return env;
}

namespace {

struct FetchGate {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
};

FetchGate& fetchGate() {
  static auto* g = new FetchGate;  // never destroyed: a job task may still wait at exit
  return *g;
}

// How often a waiting caller looks at its context.
constexpr auto kGatePoll = std::chrono::milliseconds(50);

}  // namespace

namespace {

// Runs git while holding the gate, waiting for it as long as ctx lasts.
Result<void> runGated(const Context& ctx, const std::vector<std::string>& args, const shell::Options& opts) {
  auto& g = fetchGate();
  {
    std::unique_lock lock(g.mu);
    while (g.busy) {
      if (auto e = ctx.err()) return fail(*e);
      g.cv.wait_for(lock, kGatePoll);
    }
    g.busy = true;
  }
  auto r = shell::Run(ctx, "git", args, opts);
  {
    std::lock_guard lock(g.mu);
    g.busy = false;
  }
  g.cv.notify_one();
  if (!r.ok()) return fail(*r.error);
  return {};
}

}  // namespace

Result<void> fetchOneAtATime(const Context& ctx, const std::vector<std::string>& args) {
  shell::Options opts;
  opts.timeout = kGitTimeLimit;
  opts.env = fetchEnv();
  return runGated(ctx, args, opts);
}

Result<void> changeWorktreesOneAtATime(const Context& ctx, const std::vector<std::string>& args,
                                       bool allow_exit) {
  shell::Options opts;
  opts.timeout = kGitTimeLimit;
  opts.allow_exit = allow_exit;
  return runGated(ctx, args, opts);
}

void maintainRepository(const Context& ctx, const std::string& repo) {
  shell::Options opts;
  opts.allow_exit = true;
  opts.timeout = kGitTimeLimit;
  (void)shell::Run(ctx, "git", {"-C", repo, "maintenance", "run", "--auto", "--quiet"}, opts);
}

}  // namespace kep::workspace
