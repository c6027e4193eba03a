// `kep start` as a user runs it, against the sandbox and its agent stand-in: a delegated issue
// goes from Backlog to a reviewed pull request with nobody touching it, and a SIGTERM leaves
// no agent behind.

#include <thread>

#include "e2e_world.h"
#include "kep/base/context.h"
#include "kep/store/store.h"

extern char** environ;

namespace kep::e2e::testing {
namespace {

class Start : public World {};

TEST_F(Start, ADelegatedIssueEndsInReviewedPullRequest) {
  addStageAgents();

  config::Config c = cfg();
  {
    // What `kep login` leaves behind.
    auto st = store::Store::Open(c.StateDir);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st->Set("relay.token", token_);
    st->Set("relay.linearId", me_.value("linearId", ""));
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (std::string kv : {"KEP_HOME=" + c.Home, "KEP_STATE_DIR=" + c.StateDir, "KEP_REPO=" + c.Repo,
                         "KEP_WORKTREES_DIR=" + c.WorktreesDir, "KEP_RELAY_URL=" + base_,
                         std::string("LINEAR_TEAM_KEY=VEL"), std::string("GITHUB_REPO=acme/app"),
                         "GITHUB_TOKEN=" + token_, "CLAUDE_BIN=" + c.ClaudeBin,
                         std::string("KEP_SANDBOX_BIN=") + KEP_SANDBOX_BIN, "KEP_GITHUB_API_URL=" + base_ + "/github/"}) {
    env.push_back(kv);
  }

  const std::string id = newIssue("Add a status page");
  ASSERT_FALSE(control("POST", "/sandbox/issues/" + id + "/delegate", json::object()).is_null());

  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::minutes(3));
  shell::StreamResult ended;
  std::thread kep_start([&, run_ctx = ctx] {
    shell::StreamOptions opts;
    opts.dir = c.Repo;
    opts.env = env;
    opts.stderr_path = git_->dir() / "start.log";
    opts.grace = std::chrono::seconds(10);
    ended = shell::Stream(run_ctx, KEP_BIN, {"start"}, opts);
  });

  // Bounded: at most 120 s for the four stages.
  std::string state;
  for (int i = 0; i < 600 && state != "In PR"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state = sandboxIssue(id).value("state", "");
  }
  std::vector<std::string> history;
  std::string status;
  for (int i = 0; i < 50 && status != "in_pr"; ++i) {
    auto st = store::Store::Open(c.StateDir);
    if (st) {
      if (auto j = st->ByRef(store::kIssue, id)) {
        status = j->Status;
        history = j->History;
      }
    }
    if (status != "in_pr") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  cancel();  // SIGTERM, as a user's Ctrl-C
  kep_start.join();

  EXPECT_EQ(state, "In PR") << "log: " << (git_->dir() / "start.log");
  EXPECT_EQ(status, "in_pr");
  EXPECT_EQ(history, (std::vector<std::string>{"architect:ready", "developer:built", "qa:passed", "reviewer:clean"}));
  EXPECT_TRUE(ended.started);
  EXPECT_EQ(shell::RunningChildren(), 0u);
}

}  // namespace
}  // namespace kep::e2e::testing
