/*
 * Tests for the init command: how its flags are parsed and what a run writes into a git
 * repository. parseInitFlags accepts one or two dashes and name=value forms, reads flags only
 * before the first plain word, and takes that word as the target folder. initProject with
 * --no-input writes project files from saved answers plus a manifest scan, and the settings file
 * it writes must load through the configuration loader. A second run updates the settings file but
 * keeps files that already exist.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/cli/init.h"
#include "kep/config/config.h"
#include "kep/scaffold/answers.h"
#include "scaffold/scaffold_test_util.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace kep::cli {
namespace {

using kep::testing::GitFixture;
using kep::testing::TempDir;

// Parsing stops at the first non-flag word, so in "shop --force" the flag is never read; "--" ends
// flags so "-odd" becomes the folder; no arguments give ".".
TEST(InitFlags, FlagsComeFirstAndTheFirstWordIsTheFolder) {
  struct Case {
    std::vector<std::string> args;
    bool no_input, force;
    std::string dir;
  };
  const Case cases[] = {
      {{}, false, false, "."},
      {{"--no-input", "-force", "shop"}, true, true, "shop"},
      {{"shop", "--force"}, false, false, "shop"},
      {{"-force=false", "--no-input=true", "--", "-odd"}, true, false, "-odd"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto f = parseInitFlags(c.args, err);
    ASSERT_TRUE(f) << text::join(c.args, " ");
    EXPECT_EQ(f->NoInput, c.no_input);
    EXPECT_EQ(f->Force, c.force);
    EXPECT_EQ(f->Dir, c.dir);
  }
  std::ostringstream err;
  // An unknown flag fails; the error names it with one dash whatever was typed, and the usage
  // listing goes to err.
  auto bad = parseInitFlags({"--yes"}, err);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "flag provided but not defined: -yes");
  EXPECT_EQ(err.str(),
            "flag provided but not defined: -yes\nUsage of init:\n  -force\n    \toverwrite PROJECT.md, agents and "
            "hooks that already exist\n  -no-input\n    \tdon't ask anything; write templates with ADAPT markers\n");
  // A boolean flag rejects a value that is neither true nor false.
  EXPECT_FALSE(parseInitFlags({"--force=maybe"}, err));
}

TEST(Init, RefusesAFolderThatIsNotARepository) {
  TempDir dir;
  std::ostringstream out, err;
  std::string target = dir / "new project";
  auto r = initProject({"--no-input", target}, out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), target + " is not a git repository (run `git init` first)");
  // The folder is created before the repository check fails, but nothing is written into it.
  EXPECT_TRUE(fs::isDir(target));
  EXPECT_FALSE(fs::exists(target + "/PROJECT.md"));
}

TEST(Init, NoInputWritesFromEarlierAnswersAndTheScan) {
  GitFixture g;
  // Quotes and an apostrophe in the folder name make the written files and the settings loader
  // cope with both kinds of quote in the path.
  std::string repo = g.root() + "/it's a \"repo\"";
  ASSERT_EQ(std::rename(g.repo().c_str(), repo.c_str()), 0);
  // A go.mod makes the scan detect Go, which drives the language line, the check command and the
  // allowed tool entry checked below.
  g.dir().write("it's a \"repo\"/go.mod", "module example.com/x\n");
  scaffold::Answers earlier;
  earlier.Name = "Shop";
  earlier.MaxParallel = 3;
  // Saved answers supply the name and parallelism that --no-input cannot ask for.
  ASSERT_TRUE(scaffold::SaveAnswers(repo, earlier));

  std::ostringstream out, err;
  auto r = initProject({"--no-input", repo}, out, err);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(text::startsWith(out.str(), "  created CLAUDE.md\n  created PROJECT.md\n")) << out.str();
  EXPECT_TRUE(text::endsWith(out.str(),
                             "\nNo terminal, so nothing was asked: fill in every ADAPT marker and\n"
                             ".kep/local/kep.env, or run `kep init` in a terminal.\n"));
  auto project = fs::readFile(repo + "/PROJECT.md");
  ASSERT_TRUE(project);
  EXPECT_TRUE(text::startsWith(*project, "# Shop\n"));
  EXPECT_TRUE(text::contains(*project, "- **Language:** Go"));
  EXPECT_TRUE(text::contains(*project, "`go vet ./... && go test ./...`"));
  EXPECT_TRUE(text::contains(*fs::readFile(repo + "/.kep/allowed-tools"), "Bash(go:*)\n"));

  // The settings file is one the configuration loader accepts.
  auto env = config::ReadEnvFile(repo + "/.kep/local/kep.env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("MAX_PARALLEL"), "3");
  EXPECT_EQ(env->at("GITHUB_REPO"), "");
  // As `./kep env up` finds it: from the working folder, the project's own settings.
  std::string was = fs::absolute(".");
  // The loader runs from inside the repository; the working folder is restored before cfg is
  // checked, so a failing assertion cannot leave the process in the wrong folder.
  ASSERT_EQ(::chdir(repo.c_str()), 0);
  auto cfg = config::Load("", false);
  ASSERT_EQ(::chdir(was.c_str()), 0);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Home, repo + "/.kep/local");
  EXPECT_EQ(cfg->Repo, repo);
  EXPECT_EQ(cfg->MaxParallel, 3);
  EXPECT_EQ(cfg->MaxReturns, 3);
  EXPECT_EQ(cfg->LinearActivity, "steps");

  std::ostringstream again;
  // A second run must not overwrite: the settings file is updated, PROJECT.md is kept, and nothing
  // is reported as created.
  ASSERT_TRUE(initProject({"--no-input", repo}, again, err));
  EXPECT_TRUE(text::contains(again.str(), "  updated .kep/local/kep.env\n"));
  EXPECT_TRUE(text::contains(again.str(), "  kept    PROJECT.md (already there; --force to regenerate)\n"));
  EXPECT_FALSE(text::contains(again.str(), "created")) << again.str();
}

}  // namespace
}  // namespace kep::cli
