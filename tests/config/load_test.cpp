#include <cstdlib>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kep/base/build_info.h"
#include "kep/config/config.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kep::config {
namespace {

// Every variable Load reads; each test starts with none of them set and a fresh folder as
// both the working directory and $HOME.
const char* const kVars[] = {"KEP_HOME",      "KEP_STATE_DIR",         "KEP_REPO",         "KEP_WORKTREES_DIR",
                             "KEP_RELAY_URL", "LINEAR_TEAM_KEY",       "GITHUB_REPO",      "GITHUB_TOKEN",
                             "MAX_PARALLEL",  "MAX_RETURNS",           "RESUME_WINDOW_MINUTES", "STAGE_TIMEOUT_MINUTES",
                             "CLAUDE_BIN",    "LINEAR_ACTIVITY",       "HOME",             "XDG_CONFIG_HOME"};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
    char buf[PATH_MAX];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    root_ = realPath(dir_.path());
    ::setenv("HOME", (root_ + "/user").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    (void)::chdir(old_cwd_.c_str());
  }

  static std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? buf : p;
  }
  // A real git repository at root/rel.
  std::string gitRepo(const std::string& rel) {
    std::string path = root_ + "/" + rel;
    std::string cmd = "git init -q '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return path;
  }
  void cd(const std::string& path) { ASSERT_EQ(::chdir(path.c_str()), 0) << path; }
  std::string writeEnv(const std::string& home_rel, const std::string& text) {
    return dir_.write(home_rel + "/kep.env", text);
  }

  testing::TempDir dir_;
  std::string root_;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::string old_cwd_;
};

TEST_F(LoadTest, Defaults) {
  std::string repo = gitRepo("app");
  cd(repo);
  auto c = Load(root_ + "/home", false);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Home, root_ + "/home");
  EXPECT_EQ(c->StateDir, root_ + "/home/state");
  EXPECT_EQ(c->Repo, repo);
  EXPECT_EQ(c->WorktreesDir, root_ + "/user/kep-worktrees");
  std::string relay = kDefaultRelayURL;
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  EXPECT_EQ(c->RelayURL, relay);
  EXPECT_EQ(c->LinearTeamKey, "");
  EXPECT_EQ(c->GitHubRepo, "");
  EXPECT_EQ(c->GitHubToken, "");
  EXPECT_EQ(c->MaxParallel, 1);
  EXPECT_EQ(c->MaxReturns, 3);
  EXPECT_EQ(c->ResumeWindow, 55min);
  EXPECT_EQ(c->StageTimeout, 120min);
  EXPECT_EQ(c->ClaudeBin, "claude");
  EXPECT_EQ(c->LinearActivity, "steps");
}

TEST_F(LoadTest, EnvironmentThenFileThenDefault) {
  std::string repo = gitRepo("app");
  cd(repo);
  writeEnv("home",
           "GITHUB_REPO=file/repo\n"
           "GITHUB_TOKEN=file-token\n"
           "CLAUDE_BIN=/opt/claude\n"
           "MAX_RETURNS=5\n"
           "KEP_STATE_DIR=rel-state\n"
           "KEP_WORKTREES_DIR=/wt\n"
           "LINEAR_TEAM_KEY=vel\n"
           "LINEAR_ACTIVITY=Milestones\n"
           "STAGE_TIMEOUT_MINUTES=007\n"
           "KEP_RELAY_URL=https://from-file.example\n");
  ::setenv("GITHUB_REPO", "", 1);           // empty: does not hide the file's value
  ::setenv("GITHUB_TOKEN", "env-token", 1);  // non-empty: wins
  ::setenv("MAX_PARALLEL", "4", 1);
  auto c = Load(root_ + "/home", false);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->GitHubRepo, "file/repo");
  EXPECT_EQ(c->GitHubOwner(), "file");
  EXPECT_EQ(c->GitHubToken, "env-token");
  EXPECT_EQ(c->ClaudeBin, "/opt/claude");
  EXPECT_EQ(c->MaxParallel, 4);
  EXPECT_EQ(c->MaxReturns, 5);
  EXPECT_EQ(c->StageTimeout, 7min);
  EXPECT_EQ(c->StateDir, "rel-state");  // relative paths stay relative
  EXPECT_EQ(c->WorktreesDir, "/wt");
  EXPECT_EQ(c->LinearTeamKey, "VEL");
  EXPECT_EQ(c->LinearActivity, "milestones");
  EXPECT_EQ(c->RelayURL, RelayURLFromEnv());  // the file's KEP_RELAY_URL is ignored
  EXPECT_NE(c->RelayURL, "https://from-file.example");
}

TEST_F(LoadTest, RelayURLFromEnvironmentLosesTrailingSlashes) {
  ::setenv("KEP_RELAY_URL", "http://127.0.0.1:8080///", 1);
  EXPECT_EQ(RelayURLFromEnv(), "http://127.0.0.1:8080");
  std::string repo = gitRepo("app");
  cd(repo);
  auto c = Load(root_ + "/home", true);
  ASSERT_FALSE(c);  // strict and no GITHUB_REPO, but the URL itself is fine
  EXPECT_EQ(c.error().message(), root_ + "/home/kep.env is incomplete:\n  GITHUB_REPO: required");
}

// No relay in the environment is no problem for the configuration: the relay the machine
// signed in to is remembered in its state folder, and the commands that need one say so.
TEST_F(LoadTest, NoRelayURLIsNoProblemYet) {
  std::string repo = gitRepo("app");
  cd(repo);
  ::setenv("GITHUB_REPO", "acme/app", 1);
  auto c = Load(root_ + "/home", true);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->RelayURL, RelayURLFromEnv());
  EXPECT_EQ(RelayURLEnv(), "");
  EXPECT_FALSE(NoRelayMessage().empty());
  ::setenv("KEP_RELAY_URL", "https://relay.example/", 1);
  EXPECT_EQ(RelayURLEnv(), "https://relay.example");
}

// Outside every project, with nothing in the user's own kep folder, the one thing to say is
// where kep runs; the user's own folder, once it holds a kep.env, is read as before.
TEST_F(LoadTest, OutsideAProject) {
  cd(root_);  // not a git repository, no project above it
  const std::string outside =
      "not inside a kep project (no .kep/local/kep.env here or in a folder above): run kep inside a project set up "
      "with `kep init`, or run `kep init` to set this one up";
  for (bool strict : {false, true}) {
    auto c = Load("", strict);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), outside) << strict;
  }
  // A git repository that is no project still loads (status works there, as it always did).
  std::string repo = gitRepo("plain");
  cd(repo);
  EXPECT_TRUE(Load("", false)) << "a non-strict command in a plain repository";
  auto strict = Load("", true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), outside);

  // Said outright: the usual report.
  cd(root_);
  ::setenv("KEP_REPO", root_.c_str(), 1);
  auto named = Load("", false);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), root_ + "/user/.config/kep/kep.env is incomplete:\n  KEP_REPO: " + root_ +
                                         " is not a git repository");
  ::unsetenv("KEP_REPO");
  EXPECT_TRUE(Load(root_ + "/flag-home", false).error().message().starts_with(root_ + "/flag-home/kep.env"));
  writeEnv("user/.config/kep", "LINEAR_TEAM_KEY=VEL\n");
  auto own = Load("", false);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().message().starts_with(root_ + "/user/.config/kep/kep.env is incomplete:")) << own.error().message();
}

TEST_F(LoadTest, PositiveNumbers) {
  struct Case {
    const char* value;
    int want;  // 0: a problem
  } cases[] = {{"0", 0}, {"-2", 0}, {"two", 0}, {"1.5", 0}, {"99999999999999999999", 0}, {"3000000000", 0},
               {"007", 7}, {"+3", 3}, {"1", 1}};
  std::string repo = gitRepo("app");
  cd(repo);
  for (const auto& c : cases) {
    ::setenv("MAX_PARALLEL", c.value, 1);
    auto got = Load(root_ + "/home", false);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message(), root_ + "/home/kep.env is incomplete:\n  MAX_PARALLEL: must be a positive number")
          << c.value;
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error().message();
      EXPECT_EQ(got->MaxParallel, c.want) << c.value;
    }
  }
}

TEST_F(LoadTest, EveryProblemListedInOrder) {
  cd(root_);  // not a git repository
  writeEnv("home",
           "STAGE_TIMEOUT_MINUTES=0\n"
           "MAX_PARALLEL=x\n"
           "LINEAR_ACTIVITY=everything\n"
           "RESUME_WINDOW_MINUTES=-1\n"
           "MAX_RETURNS=0\n");
  ::setenv("KEP_RELAY_URL", "relay.example.com", 1);
  auto strict = Load(root_ + "/home", true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), root_ +
                                          "/home/kep.env is incomplete:\n"
                                          "  MAX_PARALLEL: must be a positive number\n"
                                          "  MAX_RETURNS: must be a positive number\n"
                                          "  RESUME_WINDOW_MINUTES: must be a positive number\n"
                                          "  STAGE_TIMEOUT_MINUTES: must be a positive number\n"
                                          "  LINEAR_ACTIVITY: must be steps or milestones\n"
                                          "  GITHUB_REPO: required\n"
                                          "  KEP_RELAY_URL: not a URL\n"
                                          "  KEP_REPO: " +
                                          root_ + " is not a git repository");

  writeEnv("home", "");
  auto lax = Load(root_ + "/home", false);
  ASSERT_FALSE(lax);
  EXPECT_EQ(lax.error().message(),
            root_ + "/home/kep.env is incomplete:\n  KEP_REPO: " + root_ + " is not a git repository");
}

TEST_F(LoadTest, RelayURLForms) {
  std::string repo = gitRepo("app");
  cd(repo);
  ::setenv("GITHUB_REPO", "acme/app", 1);
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"https://relay.example", true}, {"http://127.0.0.1:9", true}, {"/relay", true},
               {"relay.example.com", false},    {"relay:8080", true},         {"1http://x", false},
               {"https://a\nb", false}};
  for (const auto& c : cases) {
    ::setenv("KEP_RELAY_URL", c.url, 1);
    auto got = Load(root_ + "/home", true);
    EXPECT_EQ(bool(got), c.ok) << c.url;
  }
}

TEST_F(LoadTest, GitFileCountsAsRepository) {
  // A linked worktree has a .git file, not a folder.
  dir_.write("wt/.git", "gitdir: /somewhere/else\n");
  ::setenv("KEP_REPO", (root_ + "/wt").c_str(), 1);
  auto c = Load(root_ + "/home", false);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Repo, root_ + "/wt");
}

TEST_F(LoadTest, HomeDiscovery) {
  std::string project = gitRepo("proj");
  writeEnv("proj/.kep/local", "GITHUB_REPO=acme/proj\n");
  std::string sub = project + "/src/deep";
  dir_.write("proj/src/deep/file.txt", "x");

  // Inside a project: its .kep/local, and the repository is the project root.
  cd(sub);
  auto in_project = Load("", false);
  ASSERT_TRUE(in_project) << in_project.error().message();
  EXPECT_EQ(in_project->Home, project + "/.kep/local");
  EXPECT_EQ(in_project->Repo, project);
  EXPECT_EQ(in_project->GitHubRepo, "acme/proj");

  // --home: no project walk; the repository defaults to the working directory.
  std::string other = gitRepo("proj/src/deep/nested");
  cd(other);
  auto with_flag = Load("../../../flag-home", false);
  ASSERT_TRUE(with_flag) << with_flag.error().message();
  EXPECT_EQ(with_flag->Home, project + "/flag-home");
  EXPECT_EQ(with_flag->Repo, other);
  EXPECT_EQ(with_flag->GitHubRepo, "");

  // KEP_HOME comes after --home and before the project.
  ::setenv("KEP_HOME", (root_ + "/env-home").c_str(), 1);
  auto with_env = Load("", false);
  ASSERT_TRUE(with_env) << with_env.error().message();
  EXPECT_EQ(with_env->Home, root_ + "/env-home");
  EXPECT_EQ(with_env->Repo, other);
  auto flag_wins = Load(root_ + "/flag", false);
  ASSERT_TRUE(flag_wins);
  EXPECT_EQ(flag_wins->Home, root_ + "/flag");

  // An empty KEP_HOME counts as absent.
  ::setenv("KEP_HOME", "", 1);
  cd(sub);
  auto empty_env = Load("", false);
  ASSERT_TRUE(empty_env);
  EXPECT_EQ(empty_env->Home, project + "/.kep/local");
}

TEST_F(LoadTest, FindProject) {
  cd(root_);
  EXPECT_EQ(FindProject(), "");
  dir_.write("p/.kep/local/kep.env", "");
  dir_.write("p/a/b/x", "");
  cd(root_ + "/p/a/b");
  EXPECT_EQ(FindProject(), root_ + "/p");
  cd(root_ + "/p");
  EXPECT_EQ(FindProject(), root_ + "/p");
}

TEST_F(LoadTest, DefaultHome) {
  EXPECT_EQ(DefaultHome(), root_ + "/user/.config/kep");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(DefaultHome(), "/xdg/kep");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(DefaultHome(), root_ + "/user/.config/kep");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultHome(), ".kep-home");

  // Outside any project, with nothing set, Load uses it (made absolute).
  std::string repo = gitRepo("r");
  cd(repo);
  auto c = Load("", false);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Home, repo + "/.kep-home");
}

TEST_F(LoadTest, UnreadableEnvFile) {
  std::string repo = gitRepo("app");
  cd(repo);
  struct Case {
    const char* name;
    std::string home;
  } cases[] = {
      {"kep.env is a folder", root_ + "/folder-home"},
      {"line over 64 KiB", root_ + "/long-home"},
      {"home is a file", root_ + "/file-home"},
  };
  ASSERT_EQ(::mkdir((root_ + "/folder-home").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root_ + "/folder-home/kep.env").c_str(), 0700), 0);
  writeEnv("long-home", "A=" + std::string(70000, 'x') + "\n");
  dir_.write("file-home", "not a folder");
  for (const auto& c : cases) {
    auto got = Load(c.home, false);
    ASSERT_FALSE(got) << c.name;
    std::string prefix = "reading " + c.home + "/kep.env: ";
    EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << c.name << ": " << got.error().message();
    EXPECT_EQ(got.error().message().find('\n'), std::string::npos) << c.name;
  }
}

TEST(Config, GitHubOwner) {
  struct Case {
    const char* repo;
    const char* owner;
  } cases[] = {{"acme/app", "acme"}, {"acme", "acme"}, {"", ""}, {"a/b/c", "a"}, {"/x", ""}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.GitHubRepo = c.repo;
    EXPECT_EQ(cfg.GitHubOwner(), c.owner) << c.repo;
  }
}

}  // namespace
}  // namespace kep::config
