#include "kep/scaffold/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "kep/base/context.h"
#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/scaffold/detect.h"
#include "kep/scaffold/template_tree.h"
#include "kep/shell/shell.h"

namespace kep::scaffold {

namespace {

using tmpl::Value;

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

bool within(const std::string& root, const std::string& path) {
  return path == root || text::startsWith(path, root + "/");
}

// The folder a target goes in, created one level at a time and checked at every level to
// resolve inside the repository: a symbolic link on the way must not carry a write (or even
// a new folder) elsewhere.
Result<void> prepareFolder(const std::string& root, const std::string& repo, const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = repo;
  std::string sofar;
  for (const auto& part : text::split(rel.substr(0, slash), "/")) {
    dir = fs::join(dir, part);
    sofar += (sofar.empty() ? "" : "/") + part;
    // The private folder is private from its creation; its parents are ordinary folders.
    mode_t mode = sofar == ".kep/local" || text::startsWith(sofar, ".kep/local/") ? 0700 : 0755;
    if (!lexists(dir) && ::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
      return failf("mkdir {}: {}", dir, std::strerror(errno));
    }
    std::string real = realPath(dir);
    if (real.empty() || !within(root, real)) {
      return failf("refusing to write {}: its folder leads outside the repository", rel);
    }
  }
  return {};
}

// Text that lands in a comment line of kep.env or a hook: a line break there would turn the
// rest into settings or shell lines.
std::string withoutLineBreaks(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// The kep.env keys whose values the answers own; every other line is the person's.
constexpr std::string_view kOwnedEnvKeys[] = {"GITHUB_REPO", "MAX_PARALLEL"};

bool ownedEnvKey(std::string_view key) {
  return std::find(std::begin(kOwnedEnvKeys), std::end(kOwnedEnvKeys), key) != std::end(kOwnedEnvKeys);
}

// A setting line of kep.env: its key, and whether it is in force or commented out ("# KEY=").
struct EnvLine {
  std::string key;
  bool active = false;
};

std::optional<EnvLine> envLine(std::string_view line) {
  static const RE2 kLine(R"(\s*(#\s*)?([A-Za-z_][A-Za-z0-9_]*)\s*=.*)");
  std::string hash, key;
  if (!RE2::FullMatch(line, kLine, &hash, &key)) return std::nullopt;
  return EnvLine{key, hash.empty()};
}

// The value of an active line as the configuration loader reads it.
std::string envValue(std::string_view line) {
  auto eq = line.find('=');
  std::string v(text::trim(line.substr(eq + 1)));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

Value answersValue(const Answers& a) {
  Value stack = Value::Record();
  stack.set("Preset", a.Stack.Preset)
      .set("Language", a.Stack.Language)
      .set("Backend", a.Stack.Backend)
      .set("Frontend", a.Stack.Frontend)
      .set("Database", a.Stack.Database)
      .set("Auth", a.Stack.Auth)
      .set("Testing", a.Stack.Testing)
      .set("PackageManager", a.Stack.PackageManager)
      .set("Notes", Value::Strings(a.Stack.Notes));
  Value v = Value::Record();
  v.set("Name", a.Name)
      .set("Description", a.Description)
      .set("InScope", Value::Strings(a.InScope))
      .set("OutOfScope", Value::Strings(a.OutOfScope))
      .set("Stack", stack)
      .set("CheckCmd", a.CheckCmd)
      .set("RunCmds", Value::Strings(a.RunCmds))
      .set("MigrateCmd", a.MigrateCmd)
      .set("Rules", Value::Strings(a.Rules))
      .set("PRCap", Value::Int(a.PRCap))
      .set("NeedsDB", Value::Bool(a.NeedsDB))
      .set("GitHubRepo", a.GitHubRepo)
      .set("MaxParallel", Value::Int(a.MaxParallel))
      .set("Teams", Value::Strings(a.Teams))
      .set("Alias", a.Alias)
      .set("RepoDescription", a.RepoDescription)
      .set("LinearTeamKey", a.LinearTeamKey);
  return v;
}

}  // namespace

const std::vector<FileTarget>& fileMap() {
  static const std::vector<FileTarget> map = {
      {"templates/CLAUDE.md", "CLAUDE.md", 0644},
      {"templates/PROJECT.md", "PROJECT.md", 0644},
      {"templates/agents/architect.md", ".claude/agents/architect.md", 0644},
      {"templates/agents/developer.md", ".claude/agents/developer.md", 0644},
      {"templates/agents/qa.md", ".claude/agents/qa.md", 0644},
      {"templates/agents/reviewer.md", ".claude/agents/reviewer.md", 0644},
      {"templates/kep.env", ".kep/local/kep.env", 0600},
      {"templates/kep/allowed-tools", ".kep/allowed-tools", 0644},
      {"templates/kep/brief.md", ".kep/brief.md", 0644},
      {"templates/kep/setup", ".kep/setup", 0755},
      {"templates/kep/teardown", ".kep/teardown", 0755},
  };
  return map;
}

std::string bullets(const std::vector<std::string>& items, std::string_view marker) {
  if (items.empty()) return adaptMarker(marker);
  return "- " + text::join(items, "\n- ");
}

std::string orAdapt(const std::string& value, std::string_view marker) {
  if (text::trim(value).empty()) return adaptMarker(marker);
  return value;
}

Value view(const Answers& a) {
  Answers embedded = a;
  // kep.env's loader takes only a positive count: a negative one carried over from an older
  // file would make the written settings unloadable.
  if (embedded.MaxParallel < 1) embedded.MaxParallel = 1;
  Value v = answersValue(embedded);
  v.set("Answers", answersValue(embedded));

  std::vector<std::string> review = a.Rules;
  review.insert(review.end(), a.Stack.Notes.begin(), a.Stack.Notes.end());
  std::vector<std::string> run;
  for (const auto& c : a.RunCmds) run.push_back("`" + c + "`");

  // The name lands in comments of kep.env and the hooks: a line break there would turn the
  // rest of a manifest's "name" into settings or shell lines.
  std::string name = withoutLineBreaks(a.Name);
  // A database kep does not run per run gets a marker in the set-up hook (a shell comment,
  // hence one line).
  const std::string db = text::lower(text::trim(a.Stack.Database));
  const bool other_db = !a.NeedsDB && !db.empty() && db != "none" && !text::contains(db, "postgres");
  v.set("Name", name.empty() ? std::string("this project") : name)
      .set("Description", orAdapt(a.Description, "what this product is and who it's for"))
      .set("InScope", bullets(a.InScope, "what the first version does"))
      .set("OutOfScope", bullets(a.OutOfScope, "what it deliberately doesn't do yet"))
      .set("Stack", a.Stack.summary())
      .set("StackNotes", bullets(a.Stack.Notes, "settled stack decisions and conventions"))
      .set("Rules", bullets(a.Rules, "project rules and caveats every agent must follow"))
      .set("ReviewRules", bullets(review, "the rules that block a merge"))
      .set("CheckCmd", orAdapt(a.CheckCmd, "the verification gate command"))
      .set("RunCmds", run.empty() ? adaptMarker("how to start the app") : text::join(run, ", "))
      .set("MigrateCmd", a.MigrateCmd.empty() ? std::string("none yet") : "`" + a.MigrateCmd + "`")
      .set("PRCap", fmt::format("about {}", a.PRCap > 0 ? a.PRCap : 400))
      .set("InstallCmd", installCmd(a.Stack))
      .set("AllowedTools", Value::Strings(allowedTools(a)))
      .set("OtherDatabase", other_db ? withoutLineBreaks(std::string(text::trim(a.Stack.Database))) : std::string());
  return v;
}

Result<std::string> render(const std::string& path, const Value& v) {
  auto src = templateFile(path);
  if (!src) return failf("template {}: no such template", path);
  auto t = tmpl::Template::Parse(*src);
  if (!t) return fail(wrap(t.error(), "template {}", path));
  auto out = t->Execute(v);
  if (!out) return fail(wrap(out.error(), "template {}", path));
  static const RE2 blank_runs("\n{3,}");
  RE2::GlobalReplace(&*out, blank_runs, "\n\n");
  return out;
}

std::string mergeEnvFile(std::string_view current, std::string_view rendered) {
  // The template's settings, each with the comment lines right above it.
  struct Entry {
    std::string key;
    bool active;
    std::vector<std::string> lines;  // comments, then the setting
  };
  std::vector<Entry> entries;
  std::vector<std::string> comments;
  for (const auto& line : text::split(rendered, "\n")) {
    if (auto e = envLine(line)) {
      comments.push_back(line);
      entries.push_back({e->key, e->active, std::move(comments)});
      comments.clear();
    } else if (text::startsWith(text::trim(line), "#")) {
      comments.push_back(line);
    } else {
      comments.clear();
    }
  }
  auto rendered_line = [&](std::string_view key) -> const std::string* {
    for (const auto& e : entries)
      if (e.active && e.key == key) return &e.lines.back();
    return nullptr;
  };

  std::vector<std::string> lines = text::split(current, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the final line feed
  std::set<std::string> active, mentioned;
  for (auto& line : lines) {
    auto e = envLine(line);
    if (!e) continue;
    mentioned.insert(e->key);
    if (!e->active) continue;
    active.insert(e->key);
    const std::string* ours = ownedEnvKey(e->key) ? rendered_line(e->key) : nullptr;
    if (ours == nullptr || envValue(line) == envValue(*ours)) continue;
    const bool cr = line.ends_with('\r');
    line = *ours + (cr ? "\r" : "");
  }
  // Settings the file lacks: the answers' own unless in force, the rest unless mentioned at
  // all (a hint the person deleted or commented out stays as they left it).
  for (const auto& e : entries) {
    const bool have = ownedEnvKey(e.key) && e.active ? active.count(e.key) > 0 : mentioned.count(e.key) > 0;
    if (have) continue;
    if (!lines.empty()) lines.emplace_back();
    lines.insert(lines.end(), e.lines.begin(), e.lines.end());
    mentioned.insert(e.key);
    if (e.active) active.insert(e.key);
  }
  return text::join(lines, "\n") + "\n";
}

Result<Report> Write(const std::string& repo, bool force, Answers answers) {
  if (!lexists(fs::join(repo, ".git"))) {
    return failf("{} is not a git repository (run `git init` first)", repo);
  }
  std::string root = realPath(repo);
  if (root.empty()) return failf("{}: cannot resolve the folder", repo);
  if (answers.GitHubRepo.empty()) answers.GitHubRepo = DetectGitHubRepo(repo);
  Value v = view(answers);

  Report report;
  for (const auto& f : fileMap()) {
    std::string target = fs::join(repo, f.Target);
    bool existed = lexists(target);
    bool always = std::string_view(f.Target) == ".kep/local/kep.env";
    if (existed && !always && !force) {
      report.Kept.emplace_back(f.Target);
      continue;
    }
    auto bytes = render(f.Template, v);
    if (!bytes) return fail(bytes.error());
    // kep.env is the person's file as much as kep's: an existing one keeps every line they
    // wrote and only takes the answers' values and the settings it lacks. --force starts over.
    if (always && existed && !force) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto current = fs::readFile(target);
        if (!current) return fail(current.error());
        *bytes = mergeEnvFile(*current, *bytes);
      }
    }
    if (auto r = prepareFolder(root, repo, f.Target); !r) return fail(r.error());
    // Written under a temporary name with the final mode from the first byte and renamed
    // into place: a secret never sits in a readable file, and a symbolic link at the target
    // is replaced rather than followed.
    if (auto r = fs::writeFileAtomic(target, *bytes, f.Mode); !r) return fail(r.error());
    ::chmod(target.c_str(), f.Mode);
    (existed ? report.Updated : report.Created).emplace_back(f.Target);
  }
  ::chmod(fs::join(repo, ".kep/local").c_str(), 0700);

  auto added = ensureGitignore(repo, {".kep/local/", "/kep"});
  if (!added) return fail(added.error());
  if (*added) report.Created.emplace_back(".gitignore entries");
  auto copied = copyBinary(repo);
  if (!copied) return fail(copied.error());
  if (*copied) report.Created.emplace_back("kep (this binary)");
  return report;
}

Result<bool> ensureGitignore(const std::string& repo, const std::vector<std::string>& entries) {
  std::string path = fs::join(repo, ".gitignore");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string root = realPath(repo);
    std::string real = realPath(path);
    if (real.empty() || root.empty() || !within(root, real)) {
      return failf("refusing to follow .gitignore: it is a symbolic link leading outside the repository");
    }
  }
  std::string current;
  if (auto data = fs::readFile(path)) current = std::move(*data);
  std::vector<std::string> missing;
  auto lines = text::split(current, "\n");
  for (const auto& e : entries) {
    bool present = false;
    for (const auto& l : lines) {
      if (text::trim(l) == e) {
        present = true;
        break;
      }
    }
    if (!present) missing.push_back(e);
  }
  if (missing.empty()) return false;
  std::string block;
  if (!current.empty() && current.back() != '\n') block += '\n';
  block += "\n# kep: local config and secrets, and the binary\n";
  block += text::join(missing, "\n") + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return failf("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (off < block.size()) {
    ssize_t n = ::write(fd, block.data() + off, block.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failf("write {}: {}", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return failf("close {}: {}", path, std::strerror(errno));
  return true;
}

Result<bool> copyBinary(const std::string& repo) {
  std::string self = realPath("/proc/self/exe");
  if (self.empty()) return failf("cannot find the running program");
  return copyBinaryFrom(repo, self);
}

Result<bool> copyBinaryFrom(const std::string& repo, const std::string& program) {
  std::string target = fs::join(repo, "kep");
  std::string real_program = realPath(program);
  if (lexists(target)) return false;
  if (!real_program.empty() && fs::absolute(target) == real_program) return false;
  int in = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failf("open {}: {}", program, std::strerror(errno));
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return failf("create {}: {}", target, std::strerror(e));
  }
  // A partial program would be run by `./kep` later: remove it on any failure.
  auto abandon = [&](const char* what, int e) -> Result<bool> {
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
    return failf("{} {}: {}", what, target, std::strerror(e));
  };
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("reading the program for", errno);
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon("write", errno);
      }
      off += w;
    }
  }
  if (::fchmod(out, 0755) != 0) return abandon("chmod", errno);
  ::close(in);
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(target.c_str());
    return failf("close {}: {}", target, std::strerror(e));
  }
  return true;
}

std::string DetectGitHubRepo(const std::string& repo) {
  shell::Options opts;
  opts.timeout = std::chrono::seconds(15);
  auto out = shell::Run(Context::background(), "git", {"-C", repo, "remote", "get-url", "origin"}, opts);
  if (out.error) return {};
  static const RE2 pattern(R"(github\.com[:/]([^/]+/[^/.]+?)(?:\.git)?$)");
  std::string url(text::trim(out.out));
  std::string captured;
  if (!RE2::PartialMatch(url, pattern, &captured)) return {};
  for (char c : captured) {
    if (text::isSpace(c)) return {};
  }
  return captured;
}

}  // namespace kep::scaffold
