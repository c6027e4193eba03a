// kill -9 of the real `kep start` while two jobs run real agent processes (the sandbox's
// stand-in) and events arrive, then a restart: the agents the killed process left behind are
// ended before their jobs run again, no delegation is lost or queued twice, the cursor is at
// or one event behind the last one handled, and after the final stop no agent is left.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_world.h"
#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "kep/store/store.h"
#include "support/temp_dir.h"

namespace kep::orchestrator::testing {
namespace {

// The agent stand-in processes working in a folder under `root`: pid -> working folder.
std::map<pid_t, std::string> agentsUnder(const std::string& root) {
  std::map<pid_t, std::string> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    auto pid = text::parseInt(e->d_name);
    if (!pid || *pid <= 0) continue;
    std::string base = "/proc/" + std::string(e->d_name);
    auto cmdline = fs::readFile(base + "/cmdline", 1 << 16);
    if (!cmdline) continue;
    auto args = text::split(*cmdline, std::string_view("\0", 1));
    if (args.size() < 2 || !args[0].ends_with("kep-sandbox") || args[1] != "agent") continue;
    auto stat = fs::readFile(base + "/stat", 4096);
    if (stat && stat->find(") Z ") != std::string::npos) continue;  // a zombie is no agent
    std::error_code ec;
    std::string cwd = std::filesystem::read_symlink(base + "/cwd", ec).string();
    if (!ec && cwd.starts_with(root)) out[static_cast<pid_t>(*pid)] = cwd;
  }
  ::closedir(dir);
  return out;
}

// How many agent output records in `logs` contain `text`.
size_t streamsSaying(const std::string& logs, const std::string& text) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) {
    if (!entry.path().string().ends_with(".stream.jsonl")) continue;
    auto body = fs::readFile(entry.path().string(), 1 << 20);
    if (body && body->find(text) != std::string::npos) ++n;
  }
  return n;
}

class KillNine : public e2e::testing::World {
 protected:
  std::vector<std::string> env() {
    std::vector<std::string> out = kepEnv();
    out.push_back("MAX_PARALLEL=2");
    return out;
  }
  json events() { return control("GET", "/sandbox/events?after=0")["events"]; }
  // The stage agents committed and the state folder signed in, as `kep init` and `kep login`
  // leave them; the configuration kep runs with.
  config::Config signedIn() {
    addStageAgents();
    config::Config c = cfg();
    auto st = store::Store::Open(c.StateDir);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    if (st) {
      st->Set("relay.token", token_);
      st->Set("relay.linearId", me_.value("linearId", ""));
    }
    return c;
  }
};

TEST_F(KillNine, RestartEndsTheOrphanedAgentsLosesNoEventAndLeavesNoAgentBehind) {
  const config::Config c = signedIn();
  ASSERT_FALSE(HasFailure());
  const std::string worktrees = c.WorktreesDir;
  // Two jobs whose agents work until killed, and more delegations arriving meanwhile.
  std::vector<std::string> hang{newIssue("Hang one [hang]"), newIssue("Hang two [hang]")};
  std::vector<std::string> more;
  for (int i = 0; i < 6; ++i) more.push_back(newIssue("Later " + std::to_string(i) + " [hang]"));
  const std::string dir = git_->dir().path();

  std::map<pid_t, std::string> orphans;
  std::string handled_before_kill;
  {
    Child kep({"start"}, env(), dir + "/start1.log");
    ASSERT_TRUE(kep.waitFor("[scheduler] started", 60s)) << kep.err();
    for (const auto& id : hang) delegate(id);
    ASSERT_TRUE(eventually([&] { return agentsUnder(worktrees).size() == 2; }, 60s)) << kep.err();
    // Both agents settled into their wait: one killed while still starting would die on its
    // next write to the pipe kep no longer reads, and leave nothing for the restart to end.
    ASSERT_TRUE(eventually([&] { return streamsSaying(c.StateDir + "/logs", "Working on it") == 2; }, 60s))
        << kep.err();
    // Events keep arriving while the process dies. (A jthread: a failed assertion below
    // leaves the scope with the sender still running, and it must be joined, not abandoned.)
    std::jthread sender([&] {
      for (const auto& id : more) delegate(id);
    });
    ASSERT_TRUE(kep.waitFor("[relay] delegated " + more[1], 60s)) << kep.err();
    kep.signal(SIGKILL);
    EXPECT_EQ(kep.wait(10s), 128 + SIGKILL);
    sender.join();
    handled_before_kill = kep.err();
    orphans = agentsUnder(worktrees);
  }
  // kill -9 gives kep no chance to end its agents; the list it kept names their process
  // groups. (A waiting agent writes nothing, so it outlives kep as a real agent or hook can.)
  ASSERT_EQ(orphans.size(), 2u);
  std::string listed = "\n" + fs::readFile(c.StateDir + "/children").value_or("");
  for (const auto& [pid, cwd] : orphans) {
    pid_t pgid = ::getpgid(pid);
    EXPECT_NE(listed.find("\n" + std::to_string(pgid) + " "), std::string::npos) << pid << " in " << pgid << listed;
  }

  // The cursor is the last event the killed process logged, or the one before it.
  json all = events();
  ASSERT_EQ(all.size(), hang.size() + more.size());
  int64_t last_logged = 0;
  for (const auto& ev : all) {
    if (handled_before_kill.find("[relay] delegated " + ev["issue"].get<std::string>() + "\n") != std::string::npos) {
      last_logged = std::max(last_logged, ev["id"].get<int64_t>());
    }
  }
  int64_t cursor = 0;
  {
    auto st = store::Store::Open(c.StateDir);
    ASSERT_TRUE(st.has_value());
    cursor = text::parseInt(st->Get("relay.cursor")).value_or(0);
  }
  EXPECT_TRUE(cursor == last_logged || cursor == last_logged - 1) << cursor << " vs " << last_logged;

  Child again({"start"}, env(), dir + "/start2.log");
  ASSERT_TRUE(again.waitFor("[scheduler] started", 60s)) << again.err();
  for (const auto& [pid, cwd] : orphans) EXPECT_FALSE(agentsUnder(worktrees).contains(pid)) << pid << " " << cwd;
  // The requeued jobs run again, each with one agent at a time.
  const std::string last = std::to_string(all.back()["id"].get<int64_t>());
  bool two_running = false;
  for (int i = 0; i < 600; ++i) {
    auto agents = agentsUnder(worktrees);
    std::set<std::string> folders;
    for (const auto& [pid, cwd] : agents) {
      EXPECT_FALSE(orphans.contains(pid)) << "an agent of the killed process is back: " << pid;
      EXPECT_TRUE(folders.insert(cwd).second) << "two agents in " << cwd;
    }
    auto st = store::Store::Open(c.StateDir);
    bool caught_up = st && st->Get("relay.cursor") == last;
    if (agents.size() == 2 && caught_up) {
      two_running = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(two_running) << again.err();

  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(60s), 0) << again.err();
  EXPECT_TRUE(agentsUnder(worktrees).empty()) << "an agent outlived kep";

  auto st = store::Store::Open(c.StateDir);
  ASSERT_TRUE(st.has_value());
  auto jobs = st->List();
  std::vector<std::string> all_ids = hang;
  all_ids.insert(all_ids.end(), more.begin(), more.end());
  EXPECT_EQ(jobs.size(), all_ids.size());
  for (const auto& id : all_ids) {
    auto n = std::count_if(jobs.begin(), jobs.end(), [&](const store::Job& j) { return j.Ref == id; });
    EXPECT_EQ(n, 1) << id;
  }
}

// A second `kep start` on a state folder in use refuses to run, naming the first one's pid,
// before it touches anything: the first one's agents go on working and it keeps handling
// events. Once the first has gone, a start runs again.
TEST_F(KillNine, ASecondStartOnTheSameFolderLeavesTheFirstOneAlone) {
  const config::Config c = signedIn();
  ASSERT_FALSE(HasFailure());
  const std::string worktrees = c.WorktreesDir;
  const std::string dir = git_->dir().path();
  const std::string busy = newIssue("Busy for a while [hang]");
  const std::string later = newIssue("Delegated while a second start tried [hang]");

  Child first({"start"}, env(), dir + "/first.log");
  ASSERT_TRUE(first.waitFor("[scheduler] started", 60s)) << first.err();
  delegate(busy);
  ASSERT_TRUE(eventually([&] { return streamsSaying(c.StateDir + "/logs", "Working on it") == 1; }, 60s))
      << first.err();
  const auto agents = agentsUnder(worktrees);
  ASSERT_EQ(agents.size(), 1u);

  Child second({"start"}, env(), dir + "/second.log");
  EXPECT_EQ(second.wait(30s), 1) << second.err();
  EXPECT_EQ(second.err(), "kep: kep start is already running for " + c.StateDir + " (pid " +
                              std::to_string(first.pid()) + ")\n");
  EXPECT_EQ(agentsUnder(worktrees), agents) << "the second start ended the first one's agents";
  EXPECT_EQ(::kill(first.pid(), 0), 0);

  // The first goes on with its work: the next delegation reaches it and only it.
  delegate(later);
  EXPECT_TRUE(first.waitFor("[scheduler] queued " + later + " (linear delegation)", 60s)) << first.err();
  EXPECT_TRUE(eventually([&] { return agentsUnder(worktrees).size() == 2; }, 60s)) << first.err();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(60s), 0) << first.err();
  EXPECT_TRUE(agentsUnder(worktrees).empty());

  Child third({"start"}, env(), dir + "/third.log");
  EXPECT_TRUE(third.waitFor("[scheduler] started", 60s)) << third.err();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(60s), 0) << third.err();
}

// What a killed process listed is ended by the next one, but only groups that are still the
// same processes: a number reused by a newer process is left alone.
TEST(RecordedGroups, TheNextProcessEndsWhatAKilledOneLeftAndNothingElse) {
  kep::testing::TempDir tmp;
  const std::string live = tmp / "children";
  shell::RecordGroups(live);
  struct Case {
    bool same_start;
    size_t ended;
  };
  for (Case tc : {Case{true, 1}, Case{false, 0}}) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread sleeper([run = ctx] {
      shell::StreamOptions opts;
      (void)shell::Stream(run, "sleep", {"30"}, opts);
    });
    std::string listed;
    ASSERT_TRUE(eventually([&] {
      listed = fs::readFile(live).value_or("");
      return !listed.empty();
    }));
    // What the killed process left: its list as it was, the start time changed when the
    // number is to look reused.
    auto fields = text::split(text::trim(listed), " ");
    ASSERT_EQ(fields.size(), 2u) << listed;
    std::string left = fields[0] + " " + (tc.same_start ? fields[1] : fields[1] + "7") + "\n";
    tmp.write("left", left);
    pid_t pgid = static_cast<pid_t>(text::parseInt(fields[0]).value_or(0));
    EXPECT_EQ(shell::EndRecordedGroups(tmp / "left", 1s), tc.ended) << left;
    EXPECT_TRUE(eventually([&] { return (::kill(-pgid, 0) == 0) == !tc.same_start; })) << left;
    cancel();
    sleeper.join();
    ASSERT_TRUE(eventually([&] { return fs::readFile(live).value_or("x").empty(); }));
  }
  shell::RecordGroups("");
}

}  // namespace
}  // namespace kep::orchestrator::testing
