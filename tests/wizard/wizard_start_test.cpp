// From `kep init` to a reviewed pull request: the wizard, answered on a pseudo-terminal,
// sets a new project up against the sandbox; the person then does the wizard's last steps
// (commit its files, push) and runs `kep start`, and an issue delegated in the team the
// wizard chose goes all the way to In PR with the agent stand-in, using only what the wizard
// left behind: its kep.env, the sign-in in its state, its agents and hooks, the relay's
// registration.

#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include "../e2e/start_world.h"
#include "kep/github/client.h"
#include "kep/store/store.h"
#include "kep/workspace/workspace.h"
#include "pty_driver.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "wizard_bench.h"

extern char** environ;

namespace kep::e2e::testing {
namespace {

class WizardThenStart : public StartWorld {
 protected:
  // The wizard registers the project's own repository: nothing else builds VEL.
  WizardThenStart() { register_app_ = false; }

  // The person's machine: the settings kep reads from its own files are theirs, not the
  // world's, so none of them is passed on from this process.
  std::vector<std::string> userEnv() const {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name == "HOME" || name == "PATH" || name == "CLAUDE_BIN" || name.starts_with("KEP_") ||
          name.starts_with("LINEAR_") || name.starts_with("GITHUB_") || name.starts_with("MAX_") ||
          name.starts_with("GIT_")) {
        continue;
      }
      env.push_back(kv);
    }
    const char* path = std::getenv("PATH");
    for (std::string kv : {"HOME=" + (bench_ / "home"),
                           // The gh stand-in answers `gh auth token`; git and the rest come from the system.
                           "PATH=" + (bench_ / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                           "FAKE_GH_DIR=" + (bench_ / "gh"), "KEP_RELAY_URL=" + base_,
                           "KEP_GITHUB_API_URL=" + base_ + "/github/", "CLAUDE_BIN=" + cfg().ClaudeBin,
                           std::string("KEP_SANDBOX_BIN=") + kep::testing::paths::kSandbox}) {
      env.push_back(kv);
    }
    return env;
  }

  kep::testing::TempDir bench_;
};

TEST_F(WizardThenStart, ADelegatedIssueOnTheWizardsProjectEndsInReviewedPullRequest) {
  ASSERT_TRUE(kep::testing::PrepareWizardBench(bench_)) << "git is not installed";
  const std::string dir = kep::testing::NewWizardRepo(bench_, "shop");
  {
    kep::testing::Pty p(kep::testing::paths::kKep, {"init", dir}, kep::testing::WizardEnv(bench_, base_), dir);
    // Enter throughout, but no Postgres in Docker for each run: this machine has no Docker.
    int status = p.converse({{"Give every run its own Postgres", "n\n"}});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << p.output();
    ASSERT_NE(p.output().find("builds for VEL as \"shop\""), std::string::npos) << p.output();
  }

  // The wizard's last steps, as its closing lines give them, and a push to an origin the
  // workspace can reach.
  git_->git(dir, {"config", "user.name", "Shop Owner"});
  git_->git(dir, {"config", "user.email", "owner@shop.test"});
  git_->git(dir, {"add", "PROJECT.md", "CLAUDE.md", ".claude", ".kep", ".gitignore"});
  git_->git(dir, {"commit", "--quiet", "-m", "chore: set up kep"});
  const std::string tracked = git_->git(dir, {"ls-files"});
  for (const char* file : {".claude/agents/architect.md", ".claude/agents/reviewer.md", ".kep/setup"}) {
    EXPECT_NE(tracked.find(file), std::string::npos) << file << "\n" << tracked;
  }
  EXPECT_EQ(tracked.find(".kep/local"), std::string::npos) << tracked;
  const std::string origin = bench_ / "origin.git";
  git_->git(bench_.path(), {"init", "--quiet", "--bare", "-b", "main", origin});
  git_->git(dir, {"remote", "set-url", "origin", origin});
  git_->git(dir, {"push", "--quiet", "-u", "origin", "main"});

  // The person's gh is signed in with a token the sandbox's GitHub accepts: the project's own.
  std::string token;
  {
    auto st = store::Store::Open(dir + "/.kep/local/state");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    token = st->Get("relay.token");
  }
  ASSERT_FALSE(token.empty());
  bench_.write("gh/auth-token.stdout", token + "\n");

  config::Config c;
  c.Home = dir + "/.kep/local";
  c.StateDir = c.Home + "/state";
  c.Repo = dir;
  c.WorktreesDir = bench_ / "home/kep-worktrees";
  c.RelayURL = base_;
  c.LinearTeamKey = "VEL";
  c.GitHubRepo = "acme/shop";
  c.GitHubToken = token;
  c.ClaudeBin = cfg().ClaudeBin;
  useProject(c, userEnv());

  // GitHub pings a webhook when it is made; the sandbox's GitHub does it when told to.
  {
    shell::Options opts;
    opts.env = {"KEP_SANDBOX_URL=" + base_, "PATH=/usr/bin:/bin"};
    opts.timeout = std::chrono::seconds(30);
    auto pinged = shell::Run(Context::background(), kep::testing::paths::kSandbox, {"github", "ping", "acme/shop"}, opts);
    ASSERT_TRUE(pinged.ok()) << pinged.error->message();
  }
  // Nothing but what the wizard left and the push: `kep check` finds every line fine.
  auto checked = kep({"check"});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

  const std::string id = newIssue("Add a status page");
  ASSERT_TRUE(delegate(id));
  startKep();
  ASSERT_TRUE(waitStatus(id, "in_pr", std::chrono::seconds(90)));
  stopKep();

  auto j = job(id);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->History, (std::vector<std::string>{"architect:ready", "developer:built", "qa:passed", "reviewer:clean"}));
  EXPECT_EQ(issueState(id), "In PR");
  // Every stage ran as kep's agent built from the definition the wizard wrote.
  std::set<std::string> agents;
  for (const auto& call : calls(id)) agents.insert(call.Agent);
  EXPECT_EQ(agents, (std::set<std::string>{"kep-architect", "kep-developer", "kep-qa", "kep-reviewer"}));
  // The developer's work is on the origin the project pushes to, ahead of main.
  const std::string branch = workspace::BranchName(id, "Add a status page");
  std::string ahead = git_->git(origin, {"rev-list", "--count", "main.." + branch});
  EXPECT_GE(std::atoi(ahead.c_str()), 1) << ahead;
  // And its pull request is open in the repository the wizard named.
  ::setenv("KEP_GITHUB_API_URL", (base_ + "/github/").c_str(), 1);
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30));
  github::Client gh(config_);
  auto pr = gh.OpenPR(ctx, branch);
  ::unsetenv("KEP_GITHUB_API_URL");
  ASSERT_TRUE(pr.has_value()) << pr.error().message();
  EXPECT_TRUE(pr->has_value()) << "no open pull request for " << branch << " in acme/shop";
}

}  // namespace
}  // namespace kep::e2e::testing
