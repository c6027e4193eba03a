#include "kep/scaffold/detect.h"

#include <dirent.h>
#include <glob.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/scaffold/infer.h"

namespace kep::scaffold {

namespace {

using Json = nlohmann::json;

std::optional<std::string> readText(const std::string& path) {
  auto r = fs::readFile(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool isBlankOrNone(std::string_view v) {
  auto t = text::trim(v);
  return t.empty() || text::lower(t) == "none";
}

// The part of package.json the scan reads. Members of an unexpected type are ignored one by
// one; only text that is not JSON at all makes the manifest unreadable.
struct PackageJSON {
  std::string Name, Description, PackageManager;
  bool HasScripts = false;
  std::map<std::string, std::string> Scripts;
  std::set<std::string> Deps;
};

std::optional<PackageJSON> parsePackage(const std::string& data) {
  Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  PackageJSON p;
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  str("name", p.Name);
  str("description", p.Description);
  str("packageManager", p.PackageManager);
  if (auto it = j.find("scripts"); it != j.end() && it->is_object()) {
    p.HasScripts = true;
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) p.Scripts[k] = v.get<std::string>();
    }
  }
  for (const char* key : {"dependencies", "devDependencies"}) {
    if (auto it = j.find(key); it != j.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) p.Deps.insert(k);
    }
  }
  return p;
}

struct DepRule {
  const char* label;
  std::vector<const char*> patterns;
};

const std::vector<DepRule> kBackendDeps = {
    {"Fastify", {"fastify"}}, {"Express", {"express"}}, {"NestJS", {"@nestjs/core"}},
    {"Hono", {"hono"}},       {"Koa", {"koa"}},
};
const std::vector<DepRule> kFrontendDeps = {
    {"Next.js", {"next"}},
    {"React", {"react"}},
    {"Vite", {"vite"}},
    {"TanStack Router", {"@tanstack/react-router"}},
    {"SvelteKit", {"@sveltejs/kit"}},
    {"Vue", {"vue"}},
    {"Tailwind", {"tailwindcss", "@tailwindcss/vite"}},
    {"Remix", {"@remix-run/react"}},
};
const std::vector<DepRule> kDatabaseDeps = {
    {"PostgreSQL", {"pg", "postgres", "@neondatabase/serverless"}},
    {"MySQL", {"mysql2"}},
    {"SQLite", {"better-sqlite3", "sqlite3"}},
    {"MongoDB", {"mongodb", "mongoose"}},
    {"Prisma", {"prisma", "@prisma/client"}},
    {"Drizzle", {"drizzle-orm"}},
    {"Kysely", {"kysely"}},
    {"node-pg-migrate", {"node-pg-migrate"}},
};
const std::vector<DepRule> kAuthDeps = {
    {"Clerk", {"@clerk/*"}},
    {"Auth.js", {"next-auth", "@auth/core"}},
    {"Auth0", {"@auth0/*"}},
    {"Supabase Auth", {"@supabase/supabase-js"}},
    {"Better Auth", {"better-auth"}},
    {"Lucia", {"lucia"}},
};
const std::vector<DepRule> kTestingDeps = {
    {"Vitest", {"vitest"}},
    {"Jest", {"jest"}},
    {"Playwright", {"@playwright/test"}},
    {"Testcontainers", {"testcontainers", "@testcontainers/*"}},
};

bool depMatches(const std::set<std::string>& deps, std::string_view pattern) {
  if (text::endsWith(pattern, "*")) {
    auto prefix = pattern.substr(0, pattern.size() - 1);
    auto it = deps.lower_bound(std::string(prefix));
    return it != deps.end() && text::startsWith(*it, prefix);
  }
  return deps.count(std::string(pattern)) > 0;
}

std::string labelsFor(const std::vector<DepRule>& rules, const std::set<std::string>& deps) {
  std::vector<std::string> labels;
  for (const auto& rule : rules) {
    for (const char* p : rule.patterns) {
      if (depMatches(deps, p)) {
        labels.emplace_back(rule.label);
        break;
      }
    }
  }
  std::sort(labels.begin(), labels.end());
  return text::join(labels, " + ");
}

const std::vector<std::pair<const char*, const char*>> kGoFrameworks = {
    {"Gin", "gin-gonic/gin"}, {"Echo", "labstack/echo"}, {"chi", "go-chi/chi"}, {"Fiber", "gofiber/fiber"}};
const std::vector<std::pair<const char*, const char*>> kPythonFrameworks = {
    {"Django", "django"}, {"FastAPI", "fastapi"}, {"Flask", "flask"}};

}  // namespace

bool isEmptyProject(const std::string& dir) {
  static const RE2 ignorable(
      R"((?i)^(\.git|\.gitignore|\.gitattributes|readme(\..*)?|licen[cs]e(\..*)?|\.kep|\.claude|kep|project\.md|claude\.md|\.ds_store)$)");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!RE2::FullMatch(name, ignorable)) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

std::vector<std::string> ownDocuments(const std::string& dir) {
  static const RE2 document(R"((?i)^(readme(\..*)?|licen[cs]e(\..*)?)$)");
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (RE2::FullMatch(e->d_name, document)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> globAll(const std::string& dir, const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  // glob(3) takes a pattern, not a folder: the folder's own special characters must not count.
  std::string base;
  for (char c : dir) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') base += '\\';
    base += c;
  }
  for (const auto& pattern : patterns) {
    glob_t g{};
    int rc = ::glob((base + "/" + pattern).c_str(), GLOB_ERR, nullptr, &g);
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::string_view m = g.gl_pathv[i];
        if (text::startsWith(m, dir + "/")) m.remove_prefix(dir.size() + 1);
        out.emplace_back(m);
      }
    }
    ::globfree(&g);
  }
  return out;
}

std::pair<std::string, std::string> readmeSummary(const std::string& dir) {
  auto matches = globAll(dir, {"[Rr][Ee][Aa][Dd][Mm][Ee]*"});
  if (matches.empty()) return {};
  auto data = readText(fs::join(dir, matches.front()));
  if (!data) return {};
  static const RE2 space(R"(\s+)");
  static const RE2 bold(R"(\*\*([^*]+)\*\*|__([^_]+)__)");
  std::string title, summary;
  for (const auto& raw : text::split(*data, "\n\n")) {
    std::string para(text::trim(raw));
    if (para.empty()) continue;
    if (title.empty() && text::startsWith(para, "# ")) {
      std::string_view first = para;
      first = first.substr(0, first.find('\n'));
      title = std::string(text::trim(first.substr(2)));
      continue;
    }
    if (!summary.empty() || text::startsWith(para, "#") || text::startsWith(para, "![") ||
        text::startsWith(para, "[!") || text::startsWith(para, "<") || text::startsWith(para, "```")) {
      continue;
    }
    RE2::GlobalReplace(&para, space, " ");
    RE2::GlobalReplace(&para, bold, "\\1\\2");
    summary = para;
    // The title may still follow the first paragraph of prose.
    if (!title.empty()) break;
  }
  return {title, summary};
}

std::vector<std::string> existingAgents(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& m : globAll(dir, {".claude/agents/*.md"})) {
    std::string base = m.substr(m.rfind('/') + 1);
    out.push_back(base.substr(0, base.size() - 3));
  }
  return out;
}

std::vector<std::string> missingContract(const std::string& dir, const std::string& agent) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kRequired = {
      {"architect", {"Todo", "needs-input"}},
      {"developer", {"In Review", "needs-input"}},
      {"qa", {"qa-passed", "needs-input"}},
      {"reviewer", {"In PR", "changes-requested", "needs-input"}},
  };
  auto it = kRequired.find(agent);
  if (it == kRequired.end() || !text::isPlainIdentifier(agent)) return {};
  auto data = readText(fs::join(dir, ".claude/agents/" + agent + ".md"));
  if (!data) return {};
  std::vector<std::string> missing;
  for (const auto& word : it->second) {
    if (!text::contains(*data, word)) missing.push_back(word);
  }
  return missing;
}

Commands defaultCommands(const Stack& s) {
  std::string pm = text::lower(s.PackageManager);
  std::string lang = text::lower(s.Language);
  Commands c;
  if (text::contains(pm, "pnpm")) {
    c.Check = "pnpm check";
    c.Run = {"pnpm dev"};
    if (!isBlankOrNone(s.Frontend)) c.Run.emplace_back("pnpm dev:web");
    if (text::contains(text::lower(s.Database), "node-pg-migrate")) c.Migrate = "pnpm db:up";
  } else if (text::contains(pm, "npm")) {
    c.Check = "npm run check";
    c.Run = {"npm run dev"};
  } else if (text::contains(pm, "yarn")) {
    c.Check = "yarn check";
    c.Run = {"yarn dev"};
  } else if (text::contains(lang, "go")) {
    c.Check = "go vet ./... && go test ./...";
    c.Run = {"go run ."};
  } else if (text::contains(lang, "python")) {
    c.Check = "uv run pytest";
    c.Run = {"uv run python -m app"};
  }
  return c;
}

std::vector<std::string> allowedTools(const Answers& a) {
  std::string pm = text::lower(a.Stack.PackageManager);
  std::string lang = text::lower(a.Stack.Language);
  std::vector<std::string> out;
  if (text::contains(pm, "pnpm")) {
    out = {"Bash(pnpm:*)", "Bash(corepack pnpm:*)"};
  } else if (text::contains(pm, "yarn")) {
    out = {"Bash(yarn:*)"};
  } else if (text::contains(pm, "npm")) {
    out = {"Bash(npm:*)"};
  }
  if (text::contains(lang, "go")) out.emplace_back("Bash(go:*)");
  if (text::contains(lang, "python")) {
    out.insert(out.end(), {"Bash(uv:*)", "Bash(python:*)", "Bash(pytest:*)"});
  }
  if (a.NeedsDB) out.insert(out.end(), {"Bash(psql:*)", "Bash(pg_isready:*)"});
  out.insert(out.end(), {"Bash(make:*)", "Bash(set -a:*)"});
  return out;
}

std::string installCmd(const Stack& s) {
  std::string pm = text::lower(s.PackageManager);
  std::string lang = text::lower(s.Language);
  if (text::contains(pm, "pnpm")) {
    return "[ -f package.json ] && corepack pnpm install --frozen-lockfile --prefer-offline --reporter=silent";
  }
  if (text::contains(pm, "yarn")) return "[ -f package.json ] && yarn install --frozen-lockfile";
  if (text::contains(pm, "npm")) return "[ -f package.json ] && npm ci --prefer-offline";
  if (text::contains(lang, "go")) return "[ -f go.mod ] && go mod download";
  if (text::contains(lang, "python")) return "[ -f pyproject.toml ] && uv sync";
  return {};
}

Detection Detect(const std::string& repo) {
  Detection d;
  auto path = [&](const std::string& rel) { return fs::join(repo, rel); };
  std::tie(d.Name, d.Description) = readmeSummary(repo);
  d.Agents = existingAgents(repo);
  d.Empty = isEmptyProject(repo);
  if (d.Empty) return d;

  Stack& s = d.Stack;
  std::string pm;
  std::set<std::string> deps;
  std::optional<PackageJSON> root;
  std::vector<std::string> candidates{"package.json"};
  for (auto& m : globAll(repo, {"apps/*/package.json", "packages/*/package.json"})) candidates.push_back(m);
  for (const auto& rel : candidates) {
    auto data = readText(path(rel));
    if (!data) continue;
    auto p = parsePackage(*data);
    if (!p) continue;
    if (rel == "package.json") {
      if (d.Name.empty()) d.Name = p->Name;
      if (!p->Description.empty()) d.Description = p->Description;
      if (text::startsWith(p->PackageManager, "pnpm")) pm = "pnpm";
      root = *p;
    }
    deps.insert(p->Deps.begin(), p->Deps.end());
    d.Files.push_back(rel);
  }

  if (fs::exists(path("pnpm-lock.yaml")) || fs::exists(path("pnpm-workspace.yaml"))) {
    pm = "pnpm";
  } else if (fs::exists(path("yarn.lock"))) {
    pm = "yarn";
  } else if (fs::exists(path("package-lock.json"))) {
    pm = "npm";
  }

  if (!deps.empty() || fs::exists(path("package.json"))) {
    s.Language = "JavaScript (Node)";
    if (deps.count("typescript") || fs::exists(path("tsconfig.json"))) s.Language = "TypeScript (Node)";
    if (pm.empty()) pm = "npm";
  }

  const std::pair<std::string*, const std::vector<DepRule>*> tables[] = {
      {&s.Backend, &kBackendDeps}, {&s.Frontend, &kFrontendDeps}, {&s.Database, &kDatabaseDeps},
      {&s.Auth, &kAuthDeps},       {&s.Testing, &kTestingDeps},
  };
  for (const auto& [field, rules] : tables) {
    if (field->empty()) *field = labelsFor(*rules, deps);
  }

  if (auto gomod = readText(path("go.mod"))) {
    s.Language = "Go";
    d.Files.emplace_back("go.mod");
    for (const auto& [label, module] : kGoFrameworks) {
      if (text::contains(*gomod, module)) s.Backend = label;
    }
    if (text::contains(*gomod, "jackc/pgx") || text::contains(*gomod, "lib/pq")) s.Database = "PostgreSQL";
    if (text::trim(s.Testing).empty()) s.Testing = "go test";
  }

  for (const char* rel : {"pyproject.toml", "requirements.txt"}) {
    auto data = readText(path(rel));
    if (!data) continue;
    std::string low = text::lower(*data);
    s.Language = "Python";
    d.Files.emplace_back(rel);
    for (const auto& [label, word] : kPythonFrameworks) {
      if (text::contains(low, word)) s.Backend = label;
    }
    if (text::contains(low, "psycopg") || text::contains(low, "asyncpg")) s.Database = "PostgreSQL";
    if (text::contains(low, "pytest")) s.Testing = "pytest";
    if (fs::exists(path("uv.lock"))) pm = "uv";
  }

  if (auto gem = readText(path("Gemfile"))) {
    s.Language = "Ruby";
    d.Files.emplace_back("Gemfile");
    if (text::contains(*gem, "rails")) s.Backend = "Rails";
    if (text::contains(*gem, "rspec")) s.Testing = "RSpec";
  }

  if (fs::exists(path("Cargo.toml"))) {
    s.Language = "Rust";
    if (text::trim(s.Testing).empty()) s.Testing = "cargo test";
    d.Files.emplace_back("Cargo.toml");
  }

  for (const char* rel : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}) {
    auto data = readText(path(rel));
    if (!data) continue;
    d.Files.emplace_back(rel);
    if (text::contains(*data, "postgres") && s.Database.empty()) s.Database = "PostgreSQL";
  }

  d.NeedsDB = text::contains(text::lower(s.Database), "postgres");
  s.Preset = "detected";
  s.PackageManager = pm;

  auto cmds = defaultCommands(s);
  d.CheckCmd = cmds.Check;
  d.RunCmds = cmds.Run;
  d.MigrateCmd = cmds.Migrate;
  if (root && root->HasScripts) {
    std::string runner = pm == "pnpm" ? "pnpm" : pm == "yarn" ? "yarn" : "npm run";
    auto defined = [&](const char* name) {
      auto it = root->Scripts.find(name);
      return it != root->Scripts.end() && !it->second.empty();
    };
    if (defined("check")) {
      d.CheckCmd = runner + " check";
    } else if (defined("test")) {
      std::vector<std::string> parts;
      for (const char* name : {"typecheck", "lint", "test"}) {
        if (defined(name)) parts.push_back(runner + " " + name);
      }
      d.CheckCmd = text::join(parts, " && ");
    }
    d.RunCmds.clear();
    bool dev = false;
    for (const char* name : {"dev", "dev:web"}) {
      if (defined(name)) {
        d.RunCmds.push_back(runner + " " + name);
        dev = true;
      }
    }
    if (!dev && defined("start")) d.RunCmds.push_back(runner + " start");
    d.MigrateCmd.clear();
    for (const char* name : {"db:up", "db:migrate", "migrate"}) {
      if (defined(name)) {
        d.MigrateCmd = runner + " " + name;
        break;
      }
    }
  }

  if (fs::exists(path("Makefile"))) {
    d.Files.emplace_back("Makefile");
    static const RE2 check_target(R"((?m)^check:)");
    auto mk = readText(path("Makefile"));
    if (mk && RE2::PartialMatch(*mk, check_target) && d.CheckCmd.empty()) d.CheckCmd = "make check";
  }
  return d;
}

Answers mergeScan(Answers prev, const Detection& d) { return merge(std::nullopt, std::move(prev), d); }

}  // namespace kep::scaffold
