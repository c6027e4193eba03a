#include "kep/cli/env_cmd.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "support/git_fixture.h"
#include "support/log_capture.h"
#include "ws_fixture.h"

namespace kep::cli {
namespace {

using kep::testing::GitFixture;
using kep::testing::LogCapture;
using kep::workspace::testing::configFor;
using kep::workspace::testing::writeHook;

struct Ran {
  Result<void> result;
  std::string out;
};

Ran env(const config::Config& cfg, std::vector<std::string> args, const TitleReader& title = nullptr) {
  std::ostringstream out;
  auto r = EnvCommand(Context::background(), cfg, args, out, title);
  return {r, out.str()};
}

TEST(EnvCommand, UsageErrors) {
  GitFixture g;
  auto cfg = configFor(g);
  for (auto args : std::vector<std::vector<std::string>>{{}, {"up"}, {"down"}, {"sideways", "VEL-1"}, {"UP", "VEL-1"}}) {
    auto r = env(cfg, args);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), "usage: kep env up|down VEL-12");
    EXPECT_EQ(r.out, "");
  }
  for (std::string bad : {"../x", "a/b", "-x"}) {
    auto r = env(cfg, {"up", bad});
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(text::contains(r.result.error().message(), "is not a plain identifier"));
  }
  EXPECT_FALSE(fs::exists(cfg.WorktreesDir));
}

TEST(EnvCommand, UpPrintsTheWorkspaceWithoutSecretsAndDownRemovesIt) {
  GitFixture g;
  auto cfg = configFor(g);
  std::filesystem::create_directories(cfg.Repo + "/.kep/bin");
  writeHook(g, "setup", "echo PORT=8110\necho API_KEY=k1\necho DB_SECRET=s1\necho AAA=first\n");
  std::string teardown = writeHook(g, "teardown", "echo nope >&2; exit 2\n");

  auto up = env(cfg, {"up", "vel-12", "ignored"});
  ASSERT_TRUE(up.result) << up.result.error().message();
  std::string dir = cfg.WorktreesDir + "/vel-12";
  EXPECT_EQ(up.out, "dir:    " + dir + "\n"
                    "branch: vel-12-manual-test (a stand-in: the developer stage names the branch after the "
                    "issue's title, which could not be read: no title reader)\n"
                    "  AAA=first\n"
                    "  KEP_BRANCH=vel-12-manual-test\n"
                    "  KEP_ISSUE=VEL-12\n"
                    "  KEP_REPO=" + cfg.Repo + "\n"
                    "  KEP_SLOT=0\n"
                    "  KEP_STATE=" + cfg.StateDir + "/repo\n"
                    "  KEP_WORKTREE=" + dir + "\n"
                    "  PORT=8110\n");

  // The upper-cased identifier names the same workspace.
  auto again = env(cfg, {"up", "VEL-12"});
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.out, up.out);

  LogCapture logs;
  auto down = env(cfg, {"down", "vel-12"});
  EXPECT_TRUE(down.result);
  EXPECT_EQ(down.out, "");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(logs.contains("[workspace] teardown VEL-12: .kep/teardown failed: " + teardown + " : exit status 2: nope"));
}

// What the set-up hook hands back is shown without its credentials and without anything that
// could drive the terminal.
TEST(EnvCommand, UpHidesSecretsMasksURLPasswordsAndEscapesControls) {
  GitFixture g;
  auto cfg = configFor(g);
  writeHook(g, "setup",
            "echo DB_PASSWORD=sv-pw\necho AUTH_TOKEN=sv-tok\necho GITHUB_TOKEN=ghp_sv\necho SMTP_PASS=sv-pass\n"
            "echo MYSQL_PASSWD=sv-passwd\necho GCP_CREDENTIALS=sv-cred\necho STRIPE_API_KEY=sv-key\n"
            "echo DATABASE_URL=postgres://app:hunter2@127.0.0.1:5432/app\n"
            "printf 'TITLE=a\\033]0;owned\\007b\\n'\n");
  auto up = env(cfg, {"up", "VEL-7"});
  ASSERT_TRUE(up.result) << up.result.error().message();
  for (const char* secret : {"sv-", "ghp_sv", "hunter2", "\x1b"}) {
    EXPECT_EQ(up.out.find(secret), std::string::npos) << secret << " in:\n" << up.out;
  }
  EXPECT_TRUE(text::contains(up.out, "  DATABASE_URL=postgres://app:***@127.0.0.1:5432/app\n")) << up.out;
  EXPECT_TRUE(text::contains(up.out, "  TITLE=a\\x1b]0;owned\\ab\n")) << up.out;
}

// The branch printed is the one the pipeline will use: named after the title as the
// pipeline names it, or the one that already exists; one not created yet is said to be.
TEST(EnvCommand, UpPrintsTheBranchThePipelineUses) {
  auto titled = [](const Context&, const std::string& id) -> Result<std::string> {
    EXPECT_EQ(id, "VEL-12");
    return std::string("Add a health check");
  };
  auto unread = [](const Context&, const std::string&) -> Result<std::string> {
    return failf("not signed in to the relay: run `kep login`");
  };
  struct Case {
    const char* name;
    std::string existing;  // a branch made before `env up`, or empty
    TitleReader title;
    std::string line;
  };
  const Case cases[] = {
      {"new branch from the title", "", titled,
       "branch: vel-12-add-a-health-check (not created yet: the developer stage creates it from origin/main)\n"},
      {"the branch there already", "vel-12-health", titled, "branch: vel-12-health\n"},
      {"title unreadable", "", unread,
       "branch: vel-12-manual-test (a stand-in: the developer stage names the branch after the issue's title, which "
       "could not be read: not signed in to the relay: run `kep login`)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitFixture g;
    auto cfg = configFor(g);
    if (!c.existing.empty()) g.git(cfg.Repo, {"branch", c.existing, "origin/main"});
    auto up = env(cfg, {"up", "vel-12"}, c.title);
    ASSERT_TRUE(up.result) << up.result.error().message();
    EXPECT_TRUE(text::contains(up.out, "\n" + c.line)) << up.out;
    const std::string branch = c.line.substr(8, c.line.find_first_of(" \n", 8) - 8);
    EXPECT_TRUE(text::contains(up.out, "  KEP_BRANCH=" + branch + "\n")) << up.out;
  }
}

TEST(EnvCommand, UpReportsEnsureErrors) {
  GitFixture g;
  auto cfg = configFor(g);
  writeHook(g, "setup", "exit 5\n");
  auto r = env(cfg, {"up", "VEL-3"});
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(text::startsWith(r.result.error().message(), ".kep/setup failed: ")) << r.result.error().message();
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kep::cli
