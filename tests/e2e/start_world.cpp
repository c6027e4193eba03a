#include "start_world.h"

#include <algorithm>
#include <filesystem>

#include "kep/base/fs.h"
#include "kep/brief/brief.h"
#include "kep/workspace/workspace.h"
#include "support/paths.h"

extern char** environ;

namespace kep::e2e::testing {

void StartWorld::SetUp() {
  World::SetUp();
  if (HasFatalFailure()) return;
  addStageAgents();
  config_ = cfg();
  auto st = store::Store::Open(config_.StateDir);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  db_.emplace(std::move(*st));
  // What `kep login` leaves behind.
  ASSERT_TRUE(db_->Set("relay.token", token_).has_value());
  db_->Set("relay.linearId", me_.value("linearId", ""));

  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_.emplace_back(*e);
  for (auto& kv : kepEnv()) env_.push_back(std::move(kv));
}

void StartWorld::useProject(const config::Config& c, std::vector<std::string> env) {
  config_ = c;
  env_ = std::move(env);
  db_.reset();
  auto st = store::Store::Open(config_.StateDir);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  db_.emplace(std::move(*st));
}

void StartWorld::TearDown() {
  stopKep();
  db_.reset();
  World::TearDown();
}

void StartWorld::startKep(const std::vector<std::string>& extra) {
  ASSERT_FALSE(kep_.joinable()) << "kep start already runs";
  std::vector<std::string> env = env_;
  env.insert(env.end(), extra.begin(), extra.end());
  // Bounded: no test keeps kep start for more than five minutes.
  run_.emplace(withTimeout(Context::background(), std::chrono::minutes(5)));
  kep_ = std::thread([this, env = std::move(env), ctx = run_->first] {
    shell::StreamOptions opts;
    opts.dir = config_.Repo;
    opts.env = env;
    opts.stderr_path = logPath();
    opts.grace = std::chrono::seconds(10);
    ended_ = shell::Stream(ctx, kep::testing::paths::kKep, {"start"}, opts);
  });
}

void StartWorld::stopKep() {
  if (run_) run_->second();
  if (kep_.joinable()) kep_.join();
  run_.reset();
}

shell::Output StartWorld::kep(const std::vector<std::string>& args) {
  shell::Options opts;
  opts.dir = config_.Repo;
  opts.env = env_;
  opts.timeout = std::chrono::seconds(30);
  opts.allow_exit = true;
  return shell::Run(Context::background(), kep::testing::paths::kKep, args, opts);
}

std::optional<store::Job> StartWorld::job(const std::string& ref) {
  if (auto j = db_->ByRef(store::kIssue, ref)) return j;
  return db_->ByRef(store::kProject, ref);
}

bool StartWorld::waitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

bool StartWorld::waitStatus(const std::string& ref, const std::string& status, std::chrono::seconds limit) {
  std::string last;
  bool ok = waitFor(
      [&] {
        auto j = job(ref);
        last = j ? j->Status : "(no job)";
        return last == status;
      },
      limit);
  if (!ok) {
    ADD_FAILURE() << ref << ": waited for " << status << ", still " << last << "\nlog:\n" << startLog();
  }
  return ok;
}

std::vector<std::string> StartWorld::labels(const std::string& identifier) {
  std::vector<std::string> out;
  for (const auto& l : sandboxIssue(identifier).value("labels", json::array())) {
    out.push_back(l.is_string() ? l.get<std::string>() : l.value("name", ""));
  }
  return out;
}

std::vector<std::string> StartWorld::comments(const std::string& identifier) {
  std::vector<std::string> out;
  for (const auto& c : sandboxIssue(identifier).value("comments", json::array())) out.push_back(c.value("body", ""));
  return out;
}

std::vector<std::string> StartWorld::activities(const std::string& identifier) {
  std::vector<std::string> out;
  for (const auto& s : sandboxIssue(identifier).value("sessions", json::array())) {
    for (const auto& a : s.value("activities", json::array())) {
      out.push_back(a.value("content", json::object()).value("body", ""));
    }
  }
  return out;
}

std::vector<AgentCall> StartWorld::calls(const std::string& of) {
  namespace sfs = std::filesystem;
  const sfs::path dir = sfs::path(config_.StateDir) / "mcp" / "sandbox-agent" / "calls";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : sfs::directory_iterator(dir, ec)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  std::vector<AgentCall> all;
  for (const auto& name : names) {
    auto text = fs::readFile(name);
    if (!text) continue;
    json j = json::parse(*text, nullptr, false);
    if (!j.is_object()) continue;
    all.push_back({.Pid = j.value("pid", 0LL),
                   .Session = j.value("session", ""),
                   .Resumed = j["resumed"].is_string() ? j["resumed"].get<std::string>() : "",
                   .Agent = j.value("agent", ""),
                   .Prompt = j.value("prompt", "")});
  }
  if (of.empty()) return all;
  std::vector<AgentCall> mine;
  std::vector<std::string> sessions;
  const std::string named = "**" + of + "**";
  for (const auto& c : all) {
    bool ours = c.Prompt.find(named) != std::string::npos ||
                (!c.Resumed.empty() && std::find(sessions.begin(), sessions.end(), c.Resumed) != sessions.end());
    if (!ours) continue;
    sessions.push_back(c.Session);
    mine.push_back(c);
  }
  return mine;
}

std::string StartWorld::expectedBrief(const std::string& identifier, const std::string& title,
                                      const std::string& stage, const brief::Input& why) {
  brief::Input in = why;
  in.Identifier = identifier;
  in.Title = title;
  std::string key = identifier;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  in.Worktree = config_.WorktreesDir + "/" + key;
  in.Branch = workspace::BranchName(identifier, title);
  if (in.Reason.empty()) in.Reason = "first";
  return brief::For(stage, in);
}

std::string StartWorld::startLog() { return fs::readFile(logPath()).value_or(""); }

}  // namespace kep::e2e::testing
