#include "kep/config/config.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "kep/base/build_info.h"
#include "kep/base/fs.h"
#include "kep/base/text.h"

namespace kep::config {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A non-empty environment variable, else a non-empty file value, else the default.
std::string lookup(const EnvMap& file, const char* key, const std::string& def) {
  if (auto v = env(key); !v.empty()) return v;
  if (auto it = file.find(key); it != file.end() && !it->second.empty()) return it->second;
  return def;
}

// Digits with at most one decimal point and something above zero ("5", "0.50", "12.").
// Exponents, signs and words are refused: the text is handed to the agent program as is.
bool isPositiveDecimal(std::string_view s) {
  bool point = false, digit = false, nonzero = false;
  for (char ch : s) {
    if (ch == '.') {
      if (point) return false;
      point = true;
    } else if (ch >= '0' && ch <= '9') {
      digit = true;
      nonzero = nonzero || ch != '0';
    } else {
      return false;
    }
  }
  return digit && nonzero && s.size() <= 32;
}

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A scheme ("https:", "file:") or an absolute path; what a URL parser calls absolute, and
// nothing a control character could smuggle into a request line.
bool isAbsoluteURL(std::string_view u) {
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (!u.empty() && u.front() == '/') return true;
  if (u.empty() || !std::isalpha(static_cast<unsigned char>(u.front()))) return false;
  for (size_t i = 1; i < u.size(); ++i) {
    char c = u[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

struct Discovered {
  std::string home;
  std::string project;      // set only when the home came from the project walk
  bool fallback = false;    // the user-wide default: no flag, no KEP_HOME, no project found
};

Discovered discoverHome(const std::string& flag) {
  Discovered d;
  if (!flag.empty()) {
    d.home = flag;
  } else if (auto h = env("KEP_HOME"); !h.empty()) {
    d.home = h;
  } else if (auto root = FindProject(); !root.empty()) {
    d.project = root;
    d.home = fs::join(root, ".kep/local");
  } else {
    d.home = DefaultHome();
    d.fallback = true;
  }
  d.home = fs::absolute(d.home);
  return d;
}

}  // namespace

std::string Config::GitHubOwner() const {
  auto slash = GitHubRepo.find('/');
  return slash == std::string::npos ? GitHubRepo : GitHubRepo.substr(0, slash);
}

std::string RelayURLEnv() { return stripTrailingSlashes(env("KEP_RELAY_URL")); }

std::string RelayURLFromEnv() {
  auto v = RelayURLEnv();
  return v.empty() ? stripTrailingSlashes(kDefaultRelayURL) : v;
}

std::string NoRelayMessage() {
  return "no relay to talk to: set KEP_RELAY_URL to your team's relay (see \"Running a relay\" in kep's README)";
}

Result<Config> Load(const std::string& home, bool strict) {
  Discovered where = discoverHome(home);
  Config c;
  c.Home = where.home;
  std::string env_path = fs::join(c.Home, "kep.env");
  auto file = ReadEnvFile(env_path);
  if (!file) return fail(wrap(file.error(), "reading {}", env_path));

  std::string user_home = fs::userHome();
  c.StateDir = lookup(*file, "KEP_STATE_DIR", fs::join(c.Home, "state"));
  c.Repo = fs::absolute(lookup(*file, "KEP_REPO", where.project.empty() ? "." : where.project));
  c.WorktreesDir = lookup(*file, "KEP_WORKTREES_DIR", fs::join(user_home, "kep-worktrees"));
  c.RelayURL = RelayURLFromEnv();
  c.LinearTeamKey = text::upper(lookup(*file, "LINEAR_TEAM_KEY", ""));
  c.GitHubRepo = lookup(*file, "GITHUB_REPO", "");
  c.GitHubToken = lookup(*file, "GITHUB_TOKEN", "");
  c.ClaudeBin = lookup(*file, "CLAUDE_BIN", "claude");
  c.LinearActivity = text::lower(lookup(*file, "LINEAR_ACTIVITY", "steps"));

  std::vector<std::string> problems;
  // A positive count; the upper bound keeps minutes from overflowing a duration.
  auto positive = [&](const char* key, long long def, long long max) -> long long {
    auto raw = lookup(*file, key, std::to_string(def));
    auto n = text::parseInt(raw);
    if (!n || *n <= 0 || *n > max) {
      problems.push_back(std::string(key) + ": must be a positive number");
      return def;
    }
    return *n;
  };
  constexpr long long kMaxMinutes = LLONG_MAX / (60LL * 1000 * 1000 * 1000);
  c.MaxParallel = static_cast<int>(positive("MAX_PARALLEL", 1, INT_MAX));
  c.MaxReturns = static_cast<int>(positive("MAX_RETURNS", 3, INT_MAX));
  c.ResumeWindow = std::chrono::minutes(positive("RESUME_WINDOW_MINUTES", 55, kMaxMinutes));
  c.StageTimeout = std::chrono::minutes(positive("STAGE_TIMEOUT_MINUTES", 120, kMaxMinutes));

  c.MaxBudgetUSD = std::string(text::trim(lookup(*file, "KEP_MAX_BUDGET_USD", "")));
  if (!c.MaxBudgetUSD.empty() && !isPositiveDecimal(c.MaxBudgetUSD)) {
    problems.emplace_back("KEP_MAX_BUDGET_USD: must be a positive number");
    c.MaxBudgetUSD.clear();
  }

  if (c.LinearActivity != "steps" && c.LinearActivity != "milestones") {
    problems.emplace_back("LINEAR_ACTIVITY: must be steps or milestones");
  }
  if (strict && c.GitHubRepo.empty()) problems.emplace_back("GITHUB_REPO: required");
  // An empty URL is no problem here: the relay this machine signed in to may be remembered in
  // the state folder, which is read after the configuration.
  if (strict && !c.RelayURL.empty() && !isAbsoluteURL(c.RelayURL)) problems.emplace_back("KEP_RELAY_URL: not a URL");
  if (!pathExists(fs::join(c.Repo, ".git"))) {
    problems.push_back("KEP_REPO: " + c.Repo + " is not a git repository");
  }
  if (!problems.empty()) {
    // Nothing set kep up here: naming a kep.env that was never meant to exist helps nobody.
    if (where.fallback && env("KEP_REPO").empty() && !pathExists(env_path)) {
      return failf("not inside a kep project (no .kep/local/kep.env here or in a folder above): run kep inside "
                   "a project set up with `kep init`, or run `kep init` to set this one up");
    }
    return failf("{}/kep.env is incomplete:\n  {}", c.Home, text::join(problems, "\n  "));
  }
  return c;
}

}  // namespace kep::config
