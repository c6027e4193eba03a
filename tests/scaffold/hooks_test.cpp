#include <filesystem>

#include <gtest/gtest.h>

#include "kep/base/context.h"
#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/config/config.h"
#include "kep/scaffold/detect.h"
#include "kep/scaffold/files.h"
#include "kep/shell/shell.h"
#include "kep/statemachine/tables.h"
#include "kep/statemachine/transition.h"
#include "kep/workspace/workspace.h"
#include "scaffold/scaffold_test_util.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace kep::scaffold {
namespace {

using kep::testing::GitFixture;
using kep::testing::TempDir;
using testing::fullAnswers;

bool onPath(const std::string& program) {
  return shell::Run(Context::background(), "sh", {"-c", "command -v \"$0\"", program}, {}).ok();
}

// The hooks of both contrasting answer sets, and the variants the templates branch on.
std::vector<std::pair<std::string, Answers>> hookVariants() {
  Answers no_migrate = fullAnswers();
  no_migrate.MigrateCmd.clear();
  Answers go;
  go.Stack.Language = "Go";
  return {{"full", fullAnswers()}, {"no migration", no_migrate}, {"bare", Answers{}}, {"go", go}};
}

TEST(Hooks, PassBashSyntaxCheckAndShellcheck) {
  bool shellcheck = onPath("shellcheck");
  for (const auto& [name, answers] : hookVariants()) {
    for (const char* tpl : {"templates/kep/setup", "templates/kep/teardown"}) {
      SCOPED_TRACE(name + " " + tpl);
      auto script = render(tpl, view(answers));
      ASSERT_TRUE(script) << script.error().message();
      EXPECT_TRUE(text::startsWith(*script, "#!/usr/bin/env bash\n"));
      shell::Options with_script;
      with_script.stdin_text = *script;
      auto syntax = shell::Run(Context::background(), "bash", {"-n"}, with_script);
      EXPECT_TRUE(syntax.ok()) << syntax.err << "\n" << *script;
      if (shellcheck) {
        auto sc = shell::Run(Context::background(), "shellcheck", {"-s", "bash", "-"}, with_script);
        EXPECT_TRUE(sc.ok()) << sc.out << "\n" << *script;
      }
    }
  }
  if (!shellcheck) GTEST_SKIP() << "shellcheck is not installed; bash -n ran alone";
}

TEST(Hooks, SetupRunsTheMigrationWithBothDatabaseVariablesOrSkipsIt) {
  auto with = render("templates/kep/setup", view(fullAnswers()));
  ASSERT_TRUE(with);
  EXPECT_TRUE(text::contains(*with, "  export DATABASE_URL=\"$db_url\" MIGRATIONS_DATABASE_URL=\"$db_url\"\n  pnpm db:up\n"))
      << *with;
  EXPECT_TRUE(text::contains(*with, "${KEP_DB_PASSWORD:-"));
  Answers no_migrate = fullAnswers();
  no_migrate.MigrateCmd.clear();
  auto without = render("templates/kep/setup", view(no_migrate));
  ASSERT_TRUE(without);
  EXPECT_FALSE(text::contains(*without, "migrations not runnable yet"));
  EXPECT_TRUE(text::contains(*without, "echo \"DATABASE_URL=$db_url\" >&3"));
  EXPECT_TRUE(text::contains(*without, "pg_isready"));
}

// The set-up hook as the workspace runs it: ports per slot, nothing else on standard output.
TEST(Hooks, WrittenSetupGivesPortsPerSlotThroughTheWorkspace) {
  GitFixture g;
  Answers a;
  a.Stack.Language = "Rust";  // no install line, no database: runs anywhere
  ASSERT_TRUE(Write(g.repo(), false, a));
  config::Config cfg;
  cfg.Home = g.root() + "/home";
  cfg.StateDir = g.root() + "/state";
  cfg.Repo = g.repo();
  cfg.WorktreesDir = g.root() + "/worktrees";
  const std::pair<int, std::pair<const char*, const char*>> slots[] = {{0, {"8100", "5200"}}, {1, {"8110", "5210"}}};
  for (const auto& [slot, ports] : slots) {
    auto ws = workspace::Ensure(Context::background(), cfg, "VEL-" + std::to_string(slot + 1), "Ports", slot);
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_EQ(ws->Env["PORT"], ports.first);
    EXPECT_EQ(ws->Env["WEB_PORT"], ports.second);
  }
  EXPECT_EQ(workspace::AllowedTools(cfg), (std::vector<std::string>{"Bash(make:*)", "Bash(set -a:*)"}));
}

// The agents move issues and set labels themselves and the pipeline only accepts what Linear
// then shows: each definition must name every state and label its stages are checked against,
// and every outcome it may report.
TEST(Agents, NameEveryStateLabelAndOutcomeTheirStagesAreCheckedFor) {
  for (const auto& [set, answers] : {std::pair{"full", fullAnswers()}, std::pair{"bare", Answers{}}}) {
    for (auto stage : statemachine::Stages()) {
      std::string agent = statemachine::Agent(stage);
      auto text = render("templates/agents/" + agent + ".md", view(answers));
      ASSERT_TRUE(text) << text.error().message();
      SCOPED_TRACE(std::string(set) + " " + std::string(stage) + " via " + agent + ".md");
      for (auto outcome : statemachine::Outcomes(stage)) {
        EXPECT_TRUE(text::contains(*text, "`" + std::string(outcome) + "`")) << "outcome " << outcome;
        for (const auto& rule : statemachine::TransitionRules()) {
          bool stage_ok = rule.Stages.empty() || std::find(rule.Stages.begin(), rule.Stages.end(), stage) != rule.Stages.end();
          bool outcome_ok = rule.Outcome.empty() || rule.Outcome == outcome;
          if (!stage_ok || !outcome_ok) continue;
          for (const auto& check : rule.Checks) {
            EXPECT_TRUE(text::contains(*text, check.Want)) << "outcome " << outcome << " needs " << check.Want;
          }
          break;
        }
      }
      EXPECT_TRUE(text::startsWith(*text, "---\nname: " + agent + "\ndescription: "));
      EXPECT_TRUE(text::contains(*text, "## When you need a human answer"));
    }
  }
  // The written files pass the same check the set-up applies to agents it finds.
  TempDir repo;
  std::filesystem::create_directory(repo / ".git");
  ASSERT_TRUE(Write(repo.path(), false, Answers{}));
  for (const char* agent : {"architect", "developer", "qa", "reviewer"}) {
    EXPECT_TRUE(missingContract(repo.path(), agent).empty()) << agent;
  }
  // The architect's plan names the six headings the pipeline looks for.
  auto architect = render("templates/agents/architect.md", view(Answers{}));
  ASSERT_TRUE(architect);
  EXPECT_TRUE(statemachine::HasPlan(*architect));
}

}  // namespace
}  // namespace kep::scaffold

namespace kep::scaffold {
namespace {

// The per-run database branch of the set-up hook, run by bash against stand-ins for docker,
// pg_isready and the migration command that record what they were given.
TEST(Hooks, SetupStartsItsOwnDatabaseWithThePasswordOffTheCommandLine) {
  TempDir dir;
  std::string log = dir / "calls.log";
  dir.write("bin/docker",
            "#!/bin/bash\n"
            "echo \"docker $* | pw=${POSTGRES_PASSWORD:-}\" >> \"$CALLS\"\n"
            "case \"$1\" in\n"
            "  inspect) exit 1 ;;\n"
            "  port) echo '127.0.0.1:54321' ;;\n"
            "esac\n",
            0755);
  dir.write("bin/pg_isready", "#!/bin/bash\necho \"pg_isready $*\" >> \"$CALLS\"\n", 0755);
  dir.write("bin/pnpm", "#!/bin/bash\necho \"pnpm $* | $DATABASE_URL | $MIGRATIONS_DATABASE_URL\" >> \"$CALLS\"\n",
            0755);
  std::filesystem::create_directory(dir / "wt");
  auto script = render("templates/kep/setup", view(fullAnswers()));
  ASSERT_TRUE(script);
  std::string hook = dir.write("setup", *script, 0755);

  struct Case {
    const char* password;  // null: KEP_DB_PASSWORD unset
    std::string want_password;
  };
  for (const auto& c : {Case{"s3cret", "s3cret"}, Case{nullptr, "kepdbpwd"}}) {
    std::filesystem::remove(log);
    shell::Options opts;
    opts.env = {"PATH=" + dir.path() + "/bin:/usr/bin:/bin", "CALLS=" + log, "KEP_WORKTREE=" + dir.path() + "/wt",
                "KEP_KEY=vel-7", "KEP_SLOT=1"};
    if (c.password) opts.env.push_back(std::string("KEP_DB_PASSWORD=") + c.password);
    auto run = shell::Run(Context::background(), "bash", {hook}, opts);
    ASSERT_TRUE(run.ok()) << run.err;
    std::string url = "postgres://admin:" + c.want_password + "@127.0.0.1:54321/app";
    EXPECT_EQ(run.out, "DATABASE_URL=" + url + "\nMIGRATIONS_DATABASE_URL=" + url + "\nPORT=8110\nWEB_PORT=5210\n");
    auto calls = fs::readFile(log);
    ASSERT_TRUE(calls);
    EXPECT_EQ(*calls,
              "docker inspect kep-db-vel-7 | pw=" + c.want_password +
                  "\n"
                  "docker run -d --name kep-db-vel-7 -e POSTGRES_USER=admin -e POSTGRES_PASSWORD -e POSTGRES_DB=app "
                  "-p 127.0.0.1::5432 postgres:17-alpine | pw=" +
                  c.want_password +
                  "\n"
                  "docker port kep-db-vel-7 5432/tcp | pw=" +
                  c.want_password +
                  "\n"
                  "pg_isready -h 127.0.0.1 -p 54321 -U admin\n"
                  "pnpm db:up | " +
                  url + " | " + url + "\n");
  }
}

}  // namespace
}  // namespace kep::scaffold
