#include "kep/workspace/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/shell/shell.h"

extern char** environ;

namespace kep::workspace {

namespace {

constexpr auto kHookTimeLimit = std::chrono::seconds(900);
constexpr size_t kMaxHookLine = 64 * 1024;
// A hook prints a handful of KEY=VALUE lines; megabytes mean a runaway loop, not settings.
constexpr size_t kHookOutputLimit = 4 * 1024 * 1024;

bool isVariableName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::map<std::string, std::string> parseHookOutput(std::string_view out) {
  std::map<std::string, std::string> vars;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view raw = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (raw.size() > kMaxHookLine) break;
    auto line = text::trimUnicode(raw);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = line.substr(0, eq);
    if (!isVariableName(name)) continue;
    vars[std::string(name)] = std::string(line.substr(eq + 1));
  }
  return vars;
}

std::string localRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return s + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::map<std::string, std::string> kepVariables(const config::Config& cfg, const Workspace& ws,
                                                const std::string& identifier) {
  return {
      {"KEP_ISSUE", identifier},
      {"KEP_KEY", ws.Key},
      {"KEP_WORKTREE", ws.Dir},
      {"KEP_BRANCH", ws.Branch},
      {"KEP_SLOT", std::to_string(ws.Slot)},
      {"KEP_REPO", cfg.Repo},
      {"KEP_STATE", fs::join(cfg.StateDir, "repo")},
  };
}

std::vector<std::string> hookEnv(const config::Config& cfg, const Workspace& ws, const std::string& identifier) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // The shell layer keeps the last of equal names, so these win over inherited entries.
  for (const auto& [name, value] : kepVariables(cfg, ws, identifier)) env.push_back(name + "=" + value);
  return env;
}

void logHook(const config::Config& cfg, const std::string& key, const std::string& name, std::string_view err) {
  std::string dir = fs::join(cfg.StateDir, "logs");
  if (!fs::mkdirAll(dir, 0700)) return;
  std::string path = fs::join(dir, key + "-" + name + ".log");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, "--- " + localRFC3339(std::chrono::system_clock::now()) + "\n" + std::string(err) + "\n");
  ::close(fd);
}

Result<std::map<std::string, std::string>> runHook(const Context& ctx, const config::Config& cfg,
                                                   const Workspace& ws, const std::string& identifier,
                                                   const std::string& name) {
  std::string hook = fs::join(cfg.Repo, ".kep/" + name);
  struct stat st{};
  if (::stat(hook.c_str(), &st) != 0) return std::map<std::string, std::string>{};

  (void)fs::mkdirAll(fs::join(cfg.StateDir, "repo"), 0700);

  shell::Options opts;
  opts.dir = fs::isDir(ws.Dir) ? ws.Dir : cfg.Repo;
  opts.env = hookEnv(cfg, ws, identifier);
  opts.timeout = kHookTimeLimit;
  opts.output_limit = kHookOutputLimit;
  auto r = shell::Run(ctx, hook, {}, opts);
  if (!r.err.empty()) logHook(cfg, ws.Key, name, r.err);
  if (!r.ok()) return fail(wrap(*r.error, ".kep/{} failed", name));
  return parseHookOutput(r.out);
}

}  // namespace kep::workspace
