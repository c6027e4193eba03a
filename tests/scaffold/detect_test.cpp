#include <gtest/gtest.h>

#include <map>

#include "kep/scaffold/detect.h"
#include "support/temp_dir.h"

namespace kep::scaffold {
namespace {

using kep::testing::TempDir;
using Files = std::map<std::string, std::string>;

Stack layers(std::string language, std::string package_manager = "") {
  Stack s;
  s.Language = std::move(language);
  s.PackageManager = std::move(package_manager);
  return s;
}

Detection scan(const Files& files) {
  TempDir dir;
  for (const auto& [path, content] : files) dir.write(path, content);
  return Detect(dir.path());
}

struct ScanCase {
  const char* name;
  Files files;
  Detection want;
};

TEST(Detect, KindsOfProject) {
  const ScanCase cases[] = {
      {"node monorepo with pnpm",
       {{"package.json",
         R"({"name": "shop", "description": "Sells things.", "packageManager": "pnpm@9.1.0",
             "scripts": {"typecheck": "tsc", "test": "vitest", "dev": "x", "dev:web": "y", "start": "z",
                         "db:up": "m"},
             "dependencies": {"fastify": "1", "pg": "1", "node-pg-migrate": "1", "@clerk/fastify": "1"},
             "devDependencies": {"typescript": "5", "vitest": "1"}})"},
        {"apps/web/package.json",
         R"({"name": "web", "description": "ignored", "scripts": {"check": "x"},
             "dependencies": {"react": "1", "vite": "1", "@tanstack/react-router": "1", "tailwindcss": "1"}})"},
        {"pnpm-workspace.yaml", "packages: []\n"},
        {"docker-compose.yml", "services:\n  db:\n    image: postgres\n"}},
       {false, "shop", "Sells things.",
        Stack{"detected", "TypeScript (Node)", "Fastify", "React + Tailwind + TanStack Router + Vite",
              "PostgreSQL + node-pg-migrate", "Clerk", "Vitest", "pnpm", {}},
        "pnpm typecheck && pnpm test", {"pnpm dev", "pnpm dev:web"}, "pnpm db:up", true,
        {"package.json", "apps/web/package.json", "docker-compose.yml"}, {}}},
      {"go module",
       {{"go.mod", "module example.com/api\n\nrequire (\n\tgithub.com/go-chi/chi/v5 v5.0.0\n\tgithub.com/jackc/pgx/v5 v5.5.0\n)\n"},
        {"main.go", "package main\n"},
        {"Makefile", "build:\n\tgo build\ncheck:\n\tgo vet ./...\n"}},
       {false, "", "",
        Stack{"detected", "Go", "chi", "", "PostgreSQL", "", "go test", "", {}},
        "go vet ./... && go test ./...", {"go run ."}, "", true, {"go.mod", "Makefile"}, {}}},
      {"python with uv",
       {{"pyproject.toml", "[project]\nname = \"svc\"\ndependencies = [\"FastAPI\", \"asyncpg\"]\n[dependency-groups]\ndev = [\"pytest\"]\n"},
        {"uv.lock", "version = 1\n"}},
       {false, "", "",
        Stack{"detected", "Python", "FastAPI", "", "PostgreSQL", "", "pytest", "uv", {}},
        "uv run pytest", {"uv run python -m app"}, "", true, {"pyproject.toml"}, {}}},
      {"rust crate",
       {{"Cargo.toml", "[package]\nname = \"tool\"\n"}, {"README.md", "# Tool\n\nA tool.\n"}},
       {false, "Tool", "A tool.", Stack{"detected", "Rust", "", "", "", "", "cargo test", "", {}}, "", {}, "",
        false, {"Cargo.toml"}, {}}},
      {"empty folder with a readme and agents",
       {{"README.md", "# Fresh\n\nSomething new.\n"}, {"LICENSE", "MIT"}, {".gitignore", "x"},
        {".claude/agents/qa.md", "x"}, {".claude/agents/architect.md", "x"}},
       {true, "Fresh", "Something new.", Stack{}, "", {}, "", false, {}, {"architect", "qa"}}},
      {"unrecognised files only",
       {{"notes.txt", "hello"}},
       {false, "", "", Stack{"detected", "", "", "", "", "", "", "", {}}, "", {}, "", false, {}, {}}},
      {"conflicting signals: lockfile beats packageManager, go.mod wins the language and the database",
       {{"package.json",
         R"({"packageManager": "pnpm@9", "dependencies": {"mysql2": "1"}, "devDependencies": {"vitest": "1"}})"},
        {"yarn.lock", ""},
        {"go.mod", "module x\nrequire github.com/lib/pq v1\n"},
        {"Cargo.toml", ""}},
       {false, "", "", Stack{"detected", "Rust", "", "", "PostgreSQL", "", "Vitest", "yarn", {}}, "yarn check",
        {"yarn dev"}, "", true, {"package.json", "go.mod", "Cargo.toml"}, {}}},
      {"unparseable root manifest still means node",
       {{"package.json", "{ not json"}, {"tsconfig.json", "{}"}},
       {false, "", "", Stack{"detected", "TypeScript (Node)", "", "", "", "", "", "npm", {}}, "npm run check",
        {"npm run dev"}, "", false, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Detection got = scan(c.files);
    EXPECT_EQ(got.Empty, c.want.Empty);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Description, c.want.Description);
    EXPECT_EQ(got.Stack.summary(), c.want.Stack.summary());
    EXPECT_EQ(got.Stack, c.want.Stack);
    EXPECT_EQ(got.CheckCmd, c.want.CheckCmd);
    EXPECT_EQ(got.RunCmds, c.want.RunCmds);
    EXPECT_EQ(got.MigrateCmd, c.want.MigrateCmd);
    EXPECT_EQ(got.NeedsDB, c.want.NeedsDB);
    EXPECT_EQ(got.Files, c.want.Files);
    EXPECT_EQ(got.Agents, c.want.Agents);
  }
}

TEST(Detect, RootScriptsDecideTheCommands) {
  struct Case {
    const char* scripts;
    std::string check;
    std::vector<std::string> run;
    std::string migrate;
  };
  const Case cases[] = {
      {R"({"test": "t", "lint": "l"})", "pnpm lint && pnpm test", {}, ""},
      {R"({"dev": "d", "start": "s"})", "pnpm check", {"pnpm dev"}, ""},
      {R"({"start": "s", "migrate": "m", "db:migrate": "m2"})", "pnpm check", {"pnpm start"}, "pnpm db:migrate"},
      {R"({"check": "c", "test": "t", "dev": ""})", "pnpm check", {}, ""},
      {R"({})", "pnpm check", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scripts);
    Detection d = scan({{"package.json", std::string(R"({"scripts": )") + c.scripts + "}"},
                        {"pnpm-lock.yaml", ""}});
    EXPECT_EQ(d.CheckCmd, c.check);
    EXPECT_EQ(d.RunCmds, c.run);
    EXPECT_EQ(d.MigrateCmd, c.migrate);
  }
}

TEST(Detect, MakefileCheckOnlyWhenNothingElseFound) {
  EXPECT_EQ(scan({{"Makefile", "all:\ncheck: all\n"}}).CheckCmd, "make check");
  EXPECT_EQ(scan({{"Makefile", "all:\n  check:\n"}}).CheckCmd, "");
  EXPECT_EQ(scan({{"Makefile", "check:\n"}, {"go.mod", "module x\n"}}).CheckCmd, "go vet ./... && go test ./...");
}

TEST(ReadmeSummary, SkipsBadgesHeadingsAndBold) {
  TempDir dir;
  dir.write("README.md",
            "# Shop\n\n[![build](x)](y)\n\n## Why\n\nA **fast** tool for\nteams   and __people__.\n\nMore.\n");
  dir.write("readme.txt", "# Other\n");
  auto [title, summary] = readmeSummary(dir.path());
  EXPECT_EQ(title, "Shop");
  EXPECT_EQ(summary, "A fast tool for teams and people.");
}

// Every paragraph is read: a title may come after the prose, and a later level-one heading
// is not a second title.
TEST(ReadmeSummary, TitleAfterTheFirstProseParagraph) {
  struct Case {
    const char* readme;
    const char* title;
    const char* summary;
  };
  const Case cases[] = {
      {"Made at Acme.\n\n# Shop\n\nSells socks.\n", "Shop", "Made at Acme."},
      {"<p align=center>logo</p>\n\nFirst words.\n\n## Usage\n\n# Tool\n", "Tool", "First words."},
      {"# One\n\nProse.\n\n# Two\n", "One", "Prose."},
      {"Only prose.\n", "", "Only prose."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("README.md", c.readme);
    auto [title, summary] = readmeSummary(dir.path());
    EXPECT_EQ(title, c.title) << c.readme;
    EXPECT_EQ(summary, c.summary) << c.readme;
  }
}

TEST(OwnDocuments, ReadmeAndLicenceFilesOnly) {
  TempDir dir;
  EXPECT_TRUE(ownDocuments(dir.path()).empty());
  for (const char* name : {"README.md", "LICENSE", ".gitignore", "PROJECT.md", "notes.txt", "licence.txt"}) {
    dir.write(name, "x");
  }
  EXPECT_EQ(ownDocuments(dir.path()), (std::vector<std::string>{"LICENSE", "README.md", "licence.txt"}));
}

TEST(MissingContract, NamesTheWordsAFileLacks) {
  TempDir dir;
  dir.write(".claude/agents/reviewer.md", "Set In PR. Ask with needs-input.");
  dir.write(".claude/agents/qa.md", "add qa-passed, or needs-input");
  dir.write(".claude/agents/helper.md", "nothing");
  EXPECT_EQ(missingContract(dir.path(), "reviewer"), std::vector<std::string>{"changes-requested"});
  EXPECT_TRUE(missingContract(dir.path(), "qa").empty());
  EXPECT_TRUE(missingContract(dir.path(), "helper").empty());
  EXPECT_TRUE(missingContract(dir.path(), "architect").empty());
}

TEST(DerivedTables, InstallLineAndAllowedTools) {
  struct Case {
    Stack stack;
    bool needs_db;
    std::string install;
    std::vector<std::string> tools;
  };
  const Case cases[] = {
      {layers("TypeScript", "pnpm"), true,
       "[ -f package.json ] && corepack pnpm install --frozen-lockfile --prefer-offline --reporter=silent",
       {"Bash(pnpm:*)", "Bash(corepack pnpm:*)", "Bash(psql:*)", "Bash(pg_isready:*)", "Bash(make:*)",
        "Bash(set -a:*)"}},
      {layers("Go"), false, "[ -f go.mod ] && go mod download",
       {"Bash(go:*)", "Bash(make:*)", "Bash(set -a:*)"}},
      {layers("Python", "uv"), false, "[ -f pyproject.toml ] && uv sync",
       {"Bash(uv:*)", "Bash(python:*)", "Bash(pytest:*)", "Bash(make:*)", "Bash(set -a:*)"}},
      {layers("Rust"), false, "", {"Bash(make:*)", "Bash(set -a:*)"}},
      {layers("", "Yarn"), false, "[ -f package.json ] && yarn install --frozen-lockfile",
       {"Bash(yarn:*)", "Bash(make:*)", "Bash(set -a:*)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stack.Language + "/" + c.stack.PackageManager);
    Answers a;
    a.Stack = c.stack;
    a.NeedsDB = c.needs_db;
    EXPECT_EQ(installCmd(c.stack), c.install);
    EXPECT_EQ(allowedTools(a), c.tools);
  }
}

TEST(MergeScan, FillsOnlyWhatIsBlankAndKeepsAConfirmedStack) {
  Detection d;
  d.Name = "scanned";
  d.Stack = layers("Go");
  d.Stack.Preset = "detected";
  d.CheckCmd = "go test ./...";
  d.RunCmds = {"go run ."};
  Answers prev;
  prev.Name = "mine";
  prev.Stack.Notes = {"keep me"};
  Answers got = mergeScan(prev, d);
  EXPECT_EQ(got.Name, "mine");
  EXPECT_EQ(got.Stack.Language, "Go");
  EXPECT_EQ(got.Stack.Notes, std::vector<std::string>{"keep me"});
  EXPECT_EQ(got.CheckCmd, "go test ./...");

  prev.Stack = layers("Rust");
  prev.CheckCmd = "cargo test";
  got = mergeScan(prev, d);
  EXPECT_EQ(got.Stack.Language, "Rust");
  EXPECT_EQ(got.CheckCmd, "cargo test");
}

}  // namespace
}  // namespace kep::scaffold
