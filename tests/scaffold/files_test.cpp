#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "brief/line_diff.h"
#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/scaffold/files.h"
#include "scaffold/scaffold_test_util.h"
#include "support/git_fixture.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kep::scaffold {
namespace {

using kep::testing::GitFixture;
using kep::testing::TempDir;
using testing::fullAnswers;
using testing::modeOf;

std::string field(const tmpl::Value& v, const char* name) {
  const tmpl::Value* f = v.field(name);
  return f ? f->str : "<missing>";
}

TEST(View, MarkersForMissingAnswers) {
  tmpl::Value empty = view(Answers{});
  const std::pair<const char*, const char*> want_empty[] = {
      {"Name", "this project"},
      {"Description", "<!-- ADAPT: what this product is and who it's for -->"},
      {"InScope", "<!-- ADAPT: what the first version does -->"},
      {"OutOfScope", "<!-- ADAPT: what it deliberately doesn't do yet -->"},
      {"Stack", "<!-- ADAPT: the stack: language, backend, frontend, database, auth, testing -->"},
      {"StackNotes", "<!-- ADAPT: settled stack decisions and conventions -->"},
      {"Rules", "<!-- ADAPT: project rules and caveats every agent must follow -->"},
      {"ReviewRules", "<!-- ADAPT: the rules that block a merge -->"},
      {"CheckCmd", "<!-- ADAPT: the verification gate command -->"},
      {"RunCmds", "<!-- ADAPT: how to start the app -->"},
      {"MigrateCmd", "none yet"},
      {"PRCap", "about 400"},
      {"InstallCmd", ""},
  };
  for (const auto& [name, want] : want_empty) EXPECT_EQ(field(empty, name), want) << name;
  EXPECT_EQ(empty.field("MaxParallel")->integer, 1);
  EXPECT_EQ(empty.field("Answers")->field("MaxParallel")->integer, 1);
  Answers negative;
  negative.MaxParallel = -2;
  EXPECT_EQ(view(negative).field("MaxParallel")->integer, 1);

  Answers a = fullAnswers();
  a.Description = "  spaced  ";
  a.Stack.Notes.clear();
  a.Stack.Auth = "none";
  a.Stack.Frontend = " ";
  tmpl::Value full = view(a);
  const std::pair<const char*, const char*> want_full[] = {
      {"Description", "  spaced  "},
      {"InScope", "- a product catalogue\n- checkout with cards"},
      {"Stack",
       "- **Language:** TypeScript (Node)\n- **Backend:** Fastify\n- **Database:** PostgreSQL + node-pg-migrate\n"
       "- **Testing:** Vitest\n- **Package manager:** pnpm"},
      {"ReviewRules", "- never log card numbers"},
      {"RunCmds", "`pnpm dev`, `pnpm dev:web`"},
      {"MigrateCmd", "`pnpm db:up`"},
      {"PRCap", "about 250"},
  };
  for (const auto& [name, want] : want_full) EXPECT_EQ(field(full, name), want) << name;
  EXPECT_EQ(full.field("Answers")->field("MigrateCmd")->str, "pnpm db:up");
  EXPECT_EQ(full.field("MaxParallel")->integer, 2);

  a.Rules.clear();
  a.Stack.Notes = {"no floats"};
  EXPECT_EQ(field(view(a), "ReviewRules"), "- no floats");
  a.Rules = {"r1"};
  EXPECT_EQ(field(view(a), "ReviewRules"), "- r1\n- no floats");
}

TEST(View, NameCannotAddLinesToTheSettingsFile) {
  Answers a;
  a.Name = "shop\nCLAUDE_BIN=/tmp/evil";
  auto env = render("templates/kep.env", view(a));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->find("\nCLAUDE_BIN"), std::string::npos) << *env;
}

// Set KEP_UPDATE_GOLDEN=1 to rewrite the golden files (then read every change before keeping it).
void expectGolden(const std::string& set, const std::string& target, const std::string& got) {
  std::string path = std::string(kep::testing::paths::kTestDir) + "/scaffold/golden/" + set + "/" + target;
  const char* update = std::getenv("KEP_UPDATE_GOLDEN");
  if (update && std::string_view(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << got;
    ASSERT_TRUE(out.good()) << path;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden " << path << " (KEP_UPDATE_GOLDEN=1 writes it)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_TRUE(got == want.str()) << target << " differs from " << path << ":\n"
                                 << brief::testing::lineDiff(want.str(), got);
}

TEST(Write, GoldenFilesOfTwoAnswerSets) {
  const std::pair<std::string, Answers> sets[] = {{"full", fullAnswers()}, {"bare", Answers{}}};
  for (const auto& [name, answers] : sets) {
    GitFixture g;
    auto report = Write(g.repo(), false, answers);
    ASSERT_TRUE(report) << report.error().message();
    for (const auto& f : fileMap()) {
      auto got = fs::readFile(fs::join(g.repo(), f.Target));
      ASSERT_TRUE(got) << f.Target;
      // Flat, visible names: ".claude/agents/qa.md" is kept as "claude_agents_qa.md".
      std::string flat = f.Target[0] == '.' ? f.Target + 1 : f.Target;
      for (char& c : flat) c = c == '/' ? '_' : c;
      expectGolden(name, flat, *got);
    }
  }
}

TEST(Write, FirstRunCreatesSecondKeepsForceRewritesAndModesAreFixed) {
  GitFixture g;
  std::string repo = g.repo();
  auto first = Write(repo, false, fullAnswers());
  ASSERT_TRUE(first) << first.error().message();
  std::vector<std::string> targets;
  for (const auto& f : fileMap()) targets.emplace_back(f.Target);
  std::vector<std::string> created = targets;
  created.emplace_back(".gitignore entries");
  // The fixture's test binary stands in for the running program.
  created.emplace_back("kep (this binary)");
  EXPECT_EQ(first->Created, created);
  EXPECT_TRUE(first->Updated.empty());
  for (const auto& f : fileMap()) EXPECT_EQ(modeOf(fs::join(repo, f.Target)), f.Mode) << f.Target;
  EXPECT_EQ(modeOf(repo + "/.kep/local"), 0700u);
  EXPECT_EQ(modeOf(repo + "/.kep"), 0755u);
  EXPECT_EQ(modeOf(repo + "/.claude/agents"), 0755u);
  EXPECT_EQ(modeOf(repo + "/kep"), 0755u);

  // Hand edits survive a second run; kep.env takes the answers' values and the settings it
  // lacks, and keeps the person's own.
  g.dir().write("repo/PROJECT.md", "my own brief\n");
  g.dir().write("repo/.kep/local/kep.env", "MAX_RETURNS=9\n");
  ::chmod((repo + "/.claude/agents/qa.md").c_str(), 0600);
  auto second = Write(repo, false, fullAnswers());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Created.empty());
  EXPECT_EQ(second->Updated, std::vector<std::string>{".kep/local/kep.env"});
  std::vector<std::string> kept;
  for (const auto& t : targets) {
    if (t != ".kep/local/kep.env") kept.push_back(t);
  }
  EXPECT_EQ(second->Kept, kept);
  EXPECT_EQ(*fs::readFile(repo + "/PROJECT.md"), "my own brief\n");
  auto env = *fs::readFile(repo + "/.kep/local/kep.env");
  EXPECT_TRUE(text::startsWith(env, "MAX_RETURNS=9\n")) << env;
  EXPECT_FALSE(text::contains(env, "MAX_RETURNS=3")) << env;
  for (const char* line : {"RESUME_WINDOW_MINUTES=55\n", "STAGE_TIMEOUT_MINUTES=120\n", "LINEAR_ACTIVITY=steps\n",
                           "MAX_PARALLEL=2\n", "GITHUB_REPO=acme/shop\n", "# GITHUB_TOKEN=\n"}) {
    EXPECT_TRUE(text::contains(env, line)) << line;
  }

  auto forced = Write(repo, true, fullAnswers());
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->Updated, targets);
  EXPECT_TRUE(forced->Kept.empty());
  EXPECT_NE(*fs::readFile(repo + "/PROJECT.md"), "my own brief\n");
  EXPECT_EQ(modeOf(repo + "/.claude/agents/qa.md"), 0644u);
}

// Every later `kep init` keeps what the person set in kep.env: only the values the answers
// own change, in place; --force alone starts from the template.
TEST(Write, KepEnvKeepsEverySettingAndCommentOfThePerson) {
  const std::string mine =
      "# staging box: keep the worktrees on the big disk\n"
      "GITHUB_REPO=acme/old-name\n"
      "GITHUB_TOKEN=ghp_personal\n"
      "KEP_STATE_DIR=/srv/kep/state\n"
      "KEP_REPO=/srv/app\n"
      "KEP_WORKTREES_DIR=/data/worktrees\n"
      "KEP_RELAY_URL=https://relay.acme.test\n"
      "LINEAR_TEAM_KEY=VEL\n"
      "MAX_PARALLEL=1\n"
      "MAX_RETURNS=5\n"
      "RESUME_WINDOW_MINUTES=30\n"
      "STAGE_TIMEOUT_MINUTES=45\n"
      "CLAUDE_BIN=/opt/claude/bin/claude\n"
      "LINEAR_ACTIVITY=milestones\n"
      "KEP_MAX_BUDGET_USD=2.50\n";
  GitFixture g;
  const std::string path = g.repo() + "/.kep/local/kep.env";
  g.dir().write("repo/.kep/local/kep.env", mine);
  Answers a = fullAnswers();  // acme/shop, two at once

  auto second = Write(g.repo(), false, a);
  ASSERT_TRUE(second) << second.error().message();
  std::string want = mine;
  want.replace(want.find("GITHUB_REPO=acme/old-name"), 25, "GITHUB_REPO=acme/shop");
  want.replace(want.find("MAX_PARALLEL=1"), 14, "MAX_PARALLEL=2");
  EXPECT_EQ(*fs::readFile(path), want);
  EXPECT_EQ(modeOf(path), 0600u);

  // Nothing to change: the same bytes again.
  ASSERT_TRUE(Write(g.repo(), false, a));
  EXPECT_EQ(*fs::readFile(path), want);

  auto forced = Write(g.repo(), true, a);
  ASSERT_TRUE(forced);
  EXPECT_EQ(*fs::readFile(path), *render("templates/kep.env", view(a)));
}

TEST(MergeEnvFile, OwnedValuesInPlaceMissingSettingsWithTheirComments) {
  const std::string rendered =
      "# header\n\n# owner/name on GitHub.\nGITHUB_REPO=acme/shop\n# Optional token.\n# GITHUB_TOKEN=\n\n"
      "MAX_PARALLEL=2\nMAX_RETURNS=3\n\n# steps or milestones\nLINEAR_ACTIVITY=steps\n";
  struct Case {
    const char* name;
    std::string current;
    std::string want;
  };
  const Case cases[] = {
      {"an empty file gets every setting with its comments",
       "",
       "# owner/name on GitHub.\nGITHUB_REPO=acme/shop\n\n# Optional token.\n# GITHUB_TOKEN=\n\nMAX_PARALLEL=2\n\n"
       "MAX_RETURNS=3\n\n# steps or milestones\nLINEAR_ACTIVITY=steps\n"},
      {"a value the answers own, commented out, is added in force",
       "# GITHUB_REPO=old/one\n# GITHUB_TOKEN=\nMAX_PARALLEL=2\nMAX_RETURNS=3\nLINEAR_ACTIVITY=steps\n",
       "# GITHUB_REPO=old/one\n# GITHUB_TOKEN=\nMAX_PARALLEL=2\nMAX_RETURNS=3\nLINEAR_ACTIVITY=steps\n\n"
       "# owner/name on GitHub.\nGITHUB_REPO=acme/shop\n"},
      {"every line of a repeated key, spacing and line ends kept where the value stands",
       "GITHUB_REPO = 'acme/shop'\r\nMAX_PARALLEL=9\r\nMAX_PARALLEL=7\r\nGITHUB_TOKEN=x\r\nMAX_RETURNS=4\r\n"
       "LINEAR_ACTIVITY=milestones",
       "GITHUB_REPO = 'acme/shop'\r\nMAX_PARALLEL=2\r\nMAX_PARALLEL=2\r\nGITHUB_TOKEN=x\r\nMAX_RETURNS=4\r\n"
       "LINEAR_ACTIVITY=milestones\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeEnvFile(c.current, rendered), c.want) << c.name;
}

// The remark for a database kep does not run per run promises a marker in the set-up hook.
TEST(Hooks, SetupMarksADatabaseItDoesNotStart) {
  struct Case {
    const char* database;
    bool needs_db;
    bool marker;
  };
  const Case cases[] = {
      {"MongoDB", false, true},       {"MySQL + Prisma", false, true}, {"PostgreSQL", false, false},
      {"PostgreSQL", true, false},    {"None", false, false},          {"", false, false},
  };
  for (const auto& c : cases) {
    Answers a;
    a.Stack.Database = c.database;
    a.NeedsDB = c.needs_db;
    auto setup = render("templates/kep/setup", view(a));
    ASSERT_TRUE(setup) << setup.error().message();
    const std::string marker = std::string("# ADAPT: give every run its own ") + c.database + " here";
    EXPECT_EQ(text::contains(*setup, marker), c.marker) << c.database << "\n" << *setup;
  }
  Answers sneaky;
  sneaky.Stack.Database = "Mongo\nrm -rf /";
  auto setup = render("templates/kep/setup", view(sneaky));
  ASSERT_TRUE(setup);
  EXPECT_FALSE(text::contains(*setup, "\nrm -rf")) << *setup;
}

TEST(Write, KepEnvIsNeverReadableByOthers) {
  // A permissive umask must not open a window on the secrets file.
  mode_t old = ::umask(0);
  GitFixture g;
  g.dir().write("repo/.kep/local/kep.env", "GITHUB_TOKEN=secret\n", 0644);
  auto r = Write(g.repo(), false, Answers{});
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(modeOf(g.repo() + "/.kep/local/kep.env"), 0600u);
}

TEST(Write, RefusesFoldersThatAreNotRepositories) {
  TempDir dir;
  auto r = Write(dir.path(), false, Answers{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir.path() + " is not a git repository (run `git init` first)");
  EXPECT_FALSE(fs::exists(dir / "PROJECT.md"));
}

TEST(Write, BadTargetsGiveOneClearError) {
  {
    GitFixture g;  // a folder where a file should be: kept without --force, refused with it
    std::filesystem::create_directories(g.repo() + "/.claude/agents/qa.md");
    auto kept = Write(g.repo(), false, Answers{});
    ASSERT_TRUE(kept);
    EXPECT_NE(std::find(kept->Kept.begin(), kept->Kept.end(), ".claude/agents/qa.md"), kept->Kept.end());
    auto forced = Write(g.repo(), true, Answers{});
    ASSERT_FALSE(forced);
    EXPECT_TRUE(text::contains(forced.error().message(), ".claude/agents/qa.md")) << forced.error().message();
  }
  {
    GitFixture g;  // a folder that leads outside the repository
    TempDir outside;
    std::filesystem::create_directory_symlink(outside.path(), g.repo() + "/.claude");
    auto r = Write(g.repo(), false, Answers{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refusing to write .claude/agents/architect.md: its folder leads outside the repository");
    EXPECT_FALSE(fs::exists(outside / "agents"));
  }
  {
    GitFixture g;  // a .gitignore that is a link to a file elsewhere
    TempDir outside;
    std::string target = outside.write("ignore", "x\n");
    ::unlink((g.repo() + "/.gitignore").c_str());
    ASSERT_EQ(::symlink(target.c_str(), (g.repo() + "/.gitignore").c_str()), 0);
    auto r = Write(g.repo(), false, Answers{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "refusing to follow .gitignore: it is a symbolic link leading outside the repository");
    EXPECT_EQ(*fs::readFile(target), "x\n");
  }
  if (::geteuid() != 0) {
    GitFixture g;  // a read-only repository: the first write fails, nothing is half-written
    ::chmod(g.repo().c_str(), 0555);
    auto r = Write(g.repo(), false, Answers{});
    ::chmod(g.repo().c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(g.repo() + "/CLAUDE.md"));
  }
}

TEST(EnsureGitignore, AddsOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    bool added;
    const char* after;
  };
  const Case cases[] = {
      {"no file", nullptr, true, "\n# kep: local config and secrets, and the binary\n.kep/local/\n/kep\n"},
      {"last line without a line feed", "node_modules", true,
       "node_modules\n\n# kep: local config and secrets, and the binary\n.kep/local/\n/kep\n"},
      {"one entry present", "  .kep/local/  \n", true,
       "  .kep/local/  \n\n# kep: local config and secrets, and the binary\n/kep\n"},
      {"both present", "/kep\n.kep/local/\n", false, "/kep\n.kep/local/\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.before) dir.write(".gitignore", c.before);
    auto r = ensureGitignore(dir.path(), {".kep/local/", "/kep"});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.added) << c.name;
    EXPECT_EQ(*fs::readFile(dir / ".gitignore"), c.after) << c.name;
  }
}

TEST(CopyBinary, NeverOverwritesAndLeavesNoPartialCopy) {
  TempDir dir;
  std::string program = dir.write("prog", "#!/bin/sh\necho hi\n", 0700);
  std::string repo = dir / "repo";
  std::filesystem::create_directory(repo);
  auto copied = copyBinaryFrom(repo, program);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(*copied);
  EXPECT_EQ(*fs::readFile(repo + "/kep"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(modeOf(repo + "/kep"), 0755u);

  dir.write("repo/kep", "mine\n");
  auto again = copyBinaryFrom(repo, program);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(*fs::readFile(repo + "/kep"), "mine\n");

  // Running the copy itself does not copy again.
  auto self = copyBinaryFrom(repo, repo + "/kep");
  ASSERT_TRUE(self);
  EXPECT_FALSE(*self);

  // A program that cannot be read fails before anything is created; one that fails mid-copy
  // (a folder reads with EISDIR) leaves no partial file.
  std::string other = dir / "other";
  std::filesystem::create_directory(other);
  EXPECT_FALSE(copyBinaryFrom(other, dir / "missing"));
  EXPECT_FALSE(fs::exists(other + "/kep"));
  EXPECT_FALSE(copyBinaryFrom(other, dir.path()));
  EXPECT_FALSE(fs::exists(other + "/kep"));
}

TEST(DetectGitHubRepo, ReadsOwnerAndNameFromOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"git@github.com:acme/shop.git", "acme/shop"},
      {"https://github.com/acme/shop", "acme/shop"},
      {"https://github.com/acme/shop.git", "acme/shop"},
      {"https://github.com/acme/my.shop.git", ""},
      {"https://gitlab.com/acme/shop.git", ""},
  };
  GitFixture g;
  for (const auto& [url, want] : cases) {
    g.git(g.repo(), {"remote", "set-url", "origin", url});
    EXPECT_EQ(DetectGitHubRepo(g.repo()), want) << url;
  }
  g.git(g.repo(), {"remote", "remove", "origin"});
  EXPECT_EQ(DetectGitHubRepo(g.repo()), "");
}

TEST(Render, BriefHasNoBlankLineBetweenBullets) {
  Answers a;
  auto two = render("templates/kep/brief.md", view(a));
  ASSERT_TRUE(two);
  EXPECT_FALSE(text::contains(*two, "\n\n")) << *two;
  EXPECT_EQ(std::count(two->begin(), two->end(), '\n'), 3);
  a.NeedsDB = true;
  auto three = render("templates/kep/brief.md", view(a));
  ASSERT_TRUE(three);
  EXPECT_TRUE(text::contains(*three, "**Your own Postgres**"));
  EXPECT_FALSE(text::contains(*three, "\n\n")) << *three;
  EXPECT_EQ(render("templates/nope", view(a)).error().message(), "template templates/nope: no such template");
}

}  // namespace
}  // namespace kep::scaffold
