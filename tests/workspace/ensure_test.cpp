/*
 * Exercises Ensure, which creates or reuses a git worktree for an issue identifier, and Remove,
 * which runs a teardown hook and then deletes that worktree. Each test builds a fresh GitFixture
 * repository with an origin and derives a config from it with configFor. It then checks the
 * returned key, folder, branch, slot and environment map against what git itself reports for the
 * worktree. Hooks are written as scripts with writeHook. Their recorded output, the log files and
 * the file modes pin down the hook contract: the variables a hook sees, how its stdout lines
 * become environment entries, and how its failures are reported.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/workspace/workspace.h"
#include "support/git_fixture.h"
#include "support/log_capture.h"
#include "ws_fixture.h"

namespace kep::workspace {
namespace {

using kep::testing::GitFixture;
using kep::testing::LogCapture;
using testing::configFor;
using testing::writeHook;

// Git output ends in a newline, so results are trimmed and copied into a std::string before being
// compared with plain literals.
std::string trimmed(const std::string& s) { return std::string(text::trim(s)); }

// Keeps only the permission bits. A stat failure yields 0, so a missing path fails any mode
// comparison instead of aborting the test.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Ensure, NewIssueIsDetachedAtOriginMainWithTheBranchNameInTheEnvironment) {
  GitFixture g;
  auto cfg = configFor(g);
  // Recorded before Ensure runs, so the test can show that the new worktree sits at the origin's
  // main commit.
  std::string main_id = trimmed(g.git(g.repo(), {"rev-parse", "origin/main"}));
  LogCapture logs;

  // The identifier is lowercased into the key, and the title becomes a slug after it: "Add OAuth
  // login!" turns into add-oauth-login, giving vel-12-add-oauth-login.
  auto ws = Ensure(Context::background(), cfg, "VEL-12", "Add OAuth login!", 3);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->Key, "vel-12");
  EXPECT_EQ(ws->Dir, cfg.WorktreesDir + "/vel-12");
  EXPECT_EQ(ws->Branch, "vel-12-add-oauth-login");
  EXPECT_EQ(ws->Slot, 3);
  EXPECT_EQ(trimmed(g.git(ws->Dir, {"rev-parse", "HEAD"})), main_id);
  // symbolic-ref -q exits nonzero when HEAD is detached. A brand-new issue therefore gets a branch
  // name in Env, but its folder is not on any branch.
  EXPECT_NE(g.gitStatus(ws->Dir, {"symbolic-ref", "-q", "HEAD"}), 0) << "worktree should be detached";

  // With no hook and no .kep/bin folder, Env holds exactly these seven KEP_ entries and nothing
  // more.
  std::map<std::string, std::string> want{
      {"KEP_ISSUE", "VEL-12"},
      {"KEP_KEY", "vel-12"},
      {"KEP_WORKTREE", ws->Dir},
      {"KEP_BRANCH", "vel-12-add-oauth-login"},
      {"KEP_SLOT", "3"},
      {"KEP_REPO", cfg.Repo},
      {"KEP_STATE", cfg.StateDir + "/repo"},
  };
  EXPECT_EQ(ws->Env, want);
  EXPECT_TRUE(logs.contains("[workspace] ready VEL-12 dir=" + ws->Dir + " branch=vel-12-add-oauth-login slot=3"));
}

TEST(Ensure, ChecksOutTheBranchTheWorkAlreadyHas) {
  GitFixture g;
  auto cfg = configFor(g);
  // Local branch: used whatever the title now says.
  g.git(g.repo(), {"branch", "vel-12-old-name", "main"});
  // Remote-only branch for another issue, pushed from another machine and fetched earlier.
  std::string other = g.clone("other");
  g.git(other, {"checkout", "--quiet", "-b", "vel-13-remote-work"});
  std::string pushed = g.commitFile(other, "work.txt", "work\n", "remote work");
  g.git(other, {"push", "--quiet", "origin", "vel-13-remote-work"});
  // After the fetch, the main repository knows origin/vel-13-remote-work but has no local branch
  // of that name; this is the remote-only case branch resolution must find.
  g.git(g.repo(), {"fetch", "--quiet", "origin"});
  // The prefix ends with a hyphen: vel-1-x belongs to VEL-1 only.
  g.git(g.repo(), {"branch", "vel-1-x", "main"});

  auto local = Ensure(Context::background(), cfg, "VEL-12", "A new title", 1);
  ASSERT_TRUE(local) << local.error().message();
  // An existing local branch starting with vel-12- is chosen over the slug of the new title.
  EXPECT_EQ(local->Branch, "vel-12-old-name");
  EXPECT_EQ(trimmed(g.git(local->Dir, {"symbolic-ref", "HEAD"})), "refs/heads/vel-12-old-name");

  auto remote = Ensure(Context::background(), cfg, "VEL-13", "Whatever", 2);
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->Branch, "vel-13-remote-work");
  EXPECT_EQ(trimmed(g.git(remote->Dir, {"symbolic-ref", "HEAD"})), "refs/heads/vel-13-remote-work");
  // Checking out a remote-only branch yields a local branch at the pushed commit, with origin's
  // branch as its upstream.
  EXPECT_EQ(trimmed(g.git(remote->Dir, {"rev-parse", "HEAD"})), pushed);
  EXPECT_EQ(trimmed(g.git(g.repo(), {"rev-parse", "--abbrev-ref", "vel-13-remote-work@{upstream}"})),
            "origin/vel-13-remote-work");

  // vel-1-x matches VEL-1 through the vel-1- prefix. VEL-14 has no branch at all, so the slug of
  // its title is used instead.
  EXPECT_EQ(ResolveBranch(Context::background(), g.repo(), "VEL-1", "Other"), "vel-1-x");
  EXPECT_EQ(ResolveBranch(Context::background(), g.repo(), "VEL-14", "Fresh start"), "vel-14-fresh-start");
  // A failing listing (no repository) falls back to the title.
  EXPECT_EQ(ResolveBranch(Context::background(), g.root() + "/nowhere", "VEL-12", "From title"),
            "vel-12-from-title");
}

TEST(Ensure, ReusesAnExistingFolderUnchanged) {
  GitFixture g;
  auto cfg = configFor(g);
  auto first = Ensure(Context::background(), cfg, "VEL-5", "First", 0);
  ASSERT_TRUE(first) << first.error().message();
  // An uncommitted file plus a newly created matching branch: the second Ensure must leave this
  // folder exactly as it was.
  g.dir().write("worktrees/vel-5/scratch.txt", "uncommitted\n");
  g.git(g.repo(), {"branch", "vel-5-other", "main"});

  auto again = Ensure(Context::background(), cfg, "VEL-5", "First", 0);
  ASSERT_TRUE(again) << again.error().message();
  // Branch reports the name resolved now, even though the existing folder stays detached. Branch
  // therefore need not match what the folder has checked out.
  EXPECT_EQ(again->Branch, "vel-5-other");
  EXPECT_NE(g.gitStatus(again->Dir, {"symbolic-ref", "-q", "HEAD"}), 0) << "the folder must not be switched";
  EXPECT_TRUE(fs::exists(again->Dir + "/scratch.txt"));
}

TEST(Ensure, SetupHookContract) {
  GitFixture g;
  auto cfg = configFor(g);
  std::string record = g.root() + "/hook-env.txt";
  // The script's stderr should go to the log, and its stdout lines are candidates for Env entries.
  // The odd lines test which forms are accepted.
  writeHook(g, "setup",
            "echo \"pwd=$(pwd -P)\" > '" + record + "'\n"
            "env | grep -E '^KEP_(BRANCH|ISSUE|KEY|REPO|SLOT|STATE|WORKTREE)=' | sort >> '" + record + "'\n"
            "echo warming up >&2\n"
            "echo PORT=8110\n"
            "echo '  WEB_PORT=5210  '\n"
            "echo 'OPTS=a=1,b=2'\n"
            "echo EMPTY=\n"
            "echo 'export FOO=1'\n"
            "echo foo=1\n"
            "echo 1FOO=1\n"
            "echo no-equals\n"
            "echo KEP_SLOT=9\n");
  // Inherited KEP_ values lose against the workspace's own.
  ::setenv("KEP_SLOT", "77", 1);
  auto ws = Ensure(Context::background(), cfg, "VEL-12", "Hooked", 4);
  ::unsetenv("KEP_SLOT");
  ASSERT_TRUE(ws) << ws.error().message();

  // Surrounding spaces are trimmed, and only the first '=' splits, so OPTS keeps a=1,b=2.
  EXPECT_EQ(ws->Env.at("PORT"), "8110");
  EXPECT_EQ(ws->Env.at("WEB_PORT"), "5210");
  EXPECT_EQ(ws->Env.at("OPTS"), "a=1,b=2");
  // An empty value is kept as an entry.
  EXPECT_EQ(ws->Env.at("EMPTY"), "");
  // Neither the hook's KEP_SLOT=9 nor the inherited 77 replaces the slot passed to Ensure.
  EXPECT_EQ(ws->Env.at("KEP_SLOT"), "4");
  // Four accepted hook entries (PORT, WEB_PORT, OPTS, EMPTY) plus the seven KEP_ entries. The
  // export, lowercase, digit-first and no-equals lines are dropped.
  EXPECT_EQ(ws->Env.size(), 4u + 7u);
  // PATH is added only when .kep/bin exists, as BinFolderGoesFirstOnPath checks.
  EXPECT_FALSE(ws->Env.contains("PATH"));

  auto seen = fs::readFile(record);
  ASSERT_TRUE(seen);
  // pwd -P resolves symlinks, so the expected directory must be canonicalized the same way.
  std::string real_dir = std::filesystem::canonical(ws->Dir).string();
  EXPECT_EQ(*seen, "pwd=" + real_dir + "\n"
                   "KEP_BRANCH=vel-12-hooked\n"
                   "KEP_ISSUE=VEL-12\n"
                   "KEP_KEY=vel-12\n"
                   "KEP_REPO=" + cfg.Repo + "\n"
                   "KEP_SLOT=4\n"
                   "KEP_STATE=" + cfg.StateDir + "/repo\n"
                   "KEP_WORKTREE=" + ws->Dir + "\n");
  // The per-repository state folder is created private to the owner.
  EXPECT_EQ(modeOf(cfg.StateDir + "/repo"), 0700u);

  std::string log_path = cfg.StateDir + "/logs/vel-12-setup.log";
  auto log = fs::readFile(log_path);
  ASSERT_TRUE(log);
  // Each run appends a section: "--- ", an RFC 3339 timestamp, a newline, then the hook's stderr
  // and a blank line. The hook's stdout does not appear in the log.
  ASSERT_TRUE(text::startsWith(*log, "--- ")) << *log;
  auto first_nl = log->find('\n');
  auto stamp = log->substr(4, first_nl - 4);
  EXPECT_TRUE(text::parseRFC3339(stamp)) << stamp;
  EXPECT_EQ(log->substr(first_nl + 1), "warming up\n\n");
  EXPECT_EQ(modeOf(log_path), 0600u);
  EXPECT_EQ(modeOf(cfg.StateDir + "/logs"), 0700u);

  // The hook runs again on the next Ensure, and its log grows.
  ASSERT_TRUE(Ensure(Context::background(), cfg, "VEL-12", "Hooked", 4));
  auto log2 = fs::readFile(log_path);
  ASSERT_TRUE(log2);
  // Two runs give two sections. Splitting on the separator yields three pieces, the first being
  // the empty text before the leading "--- ".
  EXPECT_EQ(text::split(*log2, "--- ").size(), 3u);
}

TEST(Ensure, BinFolderGoesFirstOnPath) {
  GitFixture g;
  auto cfg = configFor(g);
  std::filesystem::create_directories(cfg.Repo + "/.kep/bin");
  auto ws = Ensure(Context::background(), cfg, "VEL-2", "Bin", 0);
  ASSERT_TRUE(ws) << ws.error().message();
  const char* path = std::getenv("PATH");
  // The bin folder is prepended to the PATH inherited from the test process; an unset PATH leaves
  // just the folder and a colon.
  EXPECT_EQ(ws->Env.at("PATH"), cfg.Repo + "/.kep/bin:" + (path ? path : ""));
}

TEST(Ensure, Failures) {
  GitFixture g;
  auto cfg = configFor(g);

  // A failing set-up hook: the runner's error under ".kep/setup failed", stderr logged too.
  std::string hook = writeHook(g, "setup", "echo '  cannot start db  ' >&2\nexit 3\n");
  auto failed = Ensure(Context::background(), cfg, "VEL-20", "Broken", 0);
  ASSERT_FALSE(failed);
  // The message layout is: the prefix, the hook path, " : ", the runner's error, ": ", and then
  // the hook's stderr trimmed of surrounding spaces.
  EXPECT_EQ(failed.error().message(), ".kep/setup failed: " + hook + " : exit status 3: cannot start db");
  auto log = fs::readFile(cfg.StateDir + "/logs/vel-20-setup.log");
  ASSERT_TRUE(log);
  // The log keeps stderr untrimmed, spaces included.
  EXPECT_TRUE(text::endsWith(*log, "\n  cannot start db  \n\n"));

  // Not executable: a start failure, reported the same way.
  ::chmod(hook.c_str(), 0644);
  auto not_exec = Ensure(Context::background(), cfg, "VEL-20", "Broken", 0);
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().message(),
            ".kep/setup failed: " + hook + " : fork/exec " + hook + ": permission denied: ");
  std::filesystem::remove(hook);

  // A hook that never stops printing is killed at the output cap instead of exhausting memory.
  hook = writeHook(g, "setup", "yes PORT=1\n");
  auto flood = Ensure(Context::background(), cfg, "VEL-22", "Flood", 0);
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().message(),
            ".kep/setup failed: " + hook + " : standard output larger than 4194304 bytes: ");
  std::filesystem::remove(hook);

  // An unreachable origin: the fetch error, and no worktree is made.
  std::string marker = g.root() + "/setup-ran";
  writeHook(g, "setup", "touch '" + marker + "'\n");
  // Pointing origin at a path that does not exist makes the fetch in Ensure fail.
  g.git(g.repo(), {"remote", "set-url", "origin", g.root() + "/missing.git"});
  auto no_fetch = Ensure(Context::background(), cfg, "VEL-21", "Offline", 0);
  ASSERT_FALSE(no_fetch);
  EXPECT_TRUE(text::startsWith(no_fetch.error().message(),
                               "git -C " + cfg.Repo + " fetch --quiet origin: exit status 128: "))
      << no_fetch.error().message();
  // The fetch happens before the worktree is created and before the setup hook runs, so a failed
  // fetch leaves neither behind.
  EXPECT_FALSE(fs::exists(cfg.WorktreesDir + "/vel-21"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Ensure, RefusesIdentifiersThatAreNotPlain) {
  GitFixture g;
  auto cfg = configFor(g);
  // Covers a path escape, a slash, a leading dash, a space, the empty string, a dot-dot and a
  // trailing newline. Ensure and Remove must both refuse every one.
  for (std::string bad : {"../escape", "a/b", "-rf", "VEL 12", "", "..", "VEL-1\n"}) {
    auto ws = Ensure(Context::background(), cfg, bad, "title", 0);
    ASSERT_FALSE(ws) << bad;
    EXPECT_TRUE(text::contains(ws.error().message(), "is not a plain identifier")) << ws.error().message();
    auto rm = Remove(Context::background(), cfg, bad);
    ASSERT_FALSE(rm) << bad;
    EXPECT_TRUE(text::contains(rm.error().message(), "is not a plain identifier"));
  }
  // Refusal comes before anything is created, so neither folder exists afterwards.
  EXPECT_FALSE(fs::exists(cfg.WorktreesDir));
  EXPECT_FALSE(fs::exists(cfg.StateDir));
}

TEST(Remove, RunsTeardownAndRemovesTheWorktreeKeepingTheBranch) {
  GitFixture g;
  auto cfg = configFor(g);
  g.git(g.repo(), {"branch", "vel-12-kept", "main"});
  auto ws = Ensure(Context::background(), cfg, "VEL-12", "x", 2);
  ASSERT_TRUE(ws) << ws.error().message();
  g.dir().write("worktrees/vel-12/dirty.txt", "uncommitted work\n");

  std::string record = g.root() + "/teardown-env.txt";
  writeHook(g, "teardown",
            "echo \"pwd=$(pwd -P) issue=$KEP_ISSUE branch=[$KEP_BRANCH] slot=$KEP_SLOT\" > '" + record + "'\n");
  std::string real_dir = std::filesystem::canonical(ws->Dir).string();
  LogCapture logs;
  ASSERT_TRUE(Remove(Context::background(), cfg, "VEL-12"));
  // Teardown sees the issue and the folder, but KEP_BRANCH is empty and KEP_SLOT is 0, because
  // Remove is given only the identifier.
  EXPECT_EQ(*fs::readFile(record), "pwd=" + real_dir +
                                       " issue=VEL-12 branch=[] slot=0\n");
  EXPECT_FALSE(fs::exists(ws->Dir));
  EXPECT_FALSE(text::contains(g.git(g.repo(), {"worktree", "list"}), ws->Dir));
  // Only the worktree goes: the branch stays, along with whatever was committed on it.
  EXPECT_EQ(g.gitStatus(g.repo(), {"rev-parse", "--verify", "--quiet", "refs/heads/vel-12-kept"}), 0);
  EXPECT_TRUE(logs.contains("[workspace] removed VEL-12"));

  // Later, the same issue finds its branch again.
  auto back = Ensure(Context::background(), cfg, "VEL-12", "x", 2);
  ASSERT_TRUE(back);
  // The kept branch is found again by its vel-12- prefix.
  EXPECT_EQ(back->Branch, "vel-12-kept");
}

TEST(Remove, TeardownFailureIsLoggedAndTheWorktreeStillGoes) {
  GitFixture g;
  auto cfg = configFor(g);
  auto ws = Ensure(Context::background(), cfg, "VEL-30", "x", 0);
  ASSERT_TRUE(ws) << ws.error().message();
  std::string hook = writeHook(g, "teardown", "echo boom >&2; exit 1\n");
  LogCapture logs;
  // A failing teardown hook is logged, not returned, so Remove still succeeds and the folder is
  // still deleted.
  EXPECT_TRUE(Remove(Context::background(), cfg, "VEL-30"));
  EXPECT_TRUE(logs.contains("[workspace] teardown VEL-30: .kep/teardown failed: " + hook + " : exit status 1: boom"));
  EXPECT_FALSE(fs::exists(ws->Dir));
  // Removing what is already gone is quiet and fine; the hook then runs in the repository.
  EXPECT_TRUE(Remove(Context::background(), cfg, "VEL-30"));
}

}  // namespace
}  // namespace kep::workspace
