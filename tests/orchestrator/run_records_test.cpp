// How a stage run that did not end on its own is recorded and what it leaves: a stop, a
// shutdown, a time-out, a set-up fault, and the real `kep start` killed with SIGKILL and
// started again; processes an agent left outside its process group end with its run.

#include <signal.h>

#include <fstream>
#include <thread>

#include "child_process.h"
#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/orchestrator/stage_record.h"
#include "kep/shell/shell.h"
#include "world.h"

namespace kep::orchestrator::testing {
namespace {

using Strings = std::vector<std::string>;

class RunRecords : public World {
 protected:
  std::vector<store::StageRun> runs(int64_t job_id) { return store_->StageRuns(job_id); }

  // Runs the job in a task until its stage `stage` is under way, then ends the run the way
  // `end` does; returns the pipeline's result.
  Result<void> cutDuring(int64_t job_id, const std::string& stage, const std::function<void()>& end) {
    store_->Update(job_id, {.Status = std::string(store::kRunning)});
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::minutes(2));
    std::optional<Result<void>> outcome;
    std::thread task([&, c = ctx] { outcome = orch_->runIssue(c, job_id); });
    bool under_way = eventually(
        [&] {
          auto rs = runs(job_id);
          return !rs.empty() && rs.back().Stage == stage && rs.back().Outcome == kRunRunning;
        },
        60s);
    EXPECT_TRUE(under_way);
    end();
    cancel();
    task.join();
    return outcome.value_or(Result<void>(failf("no outcome")));
  }
};

TEST_F(RunRecords, AStopAndAShutdownAreRecordedAsWhatTheyWere) {
  struct Case {
    const char* name;
    bool stop;
    const char* outcome;
  } cases[] = {{"a stop", true, "stopped"}, {"a shutdown", false, "interrupted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = newIssue(std::string("Takes forever, ") + c.name + " [hang:developer]");
    const int64_t job_id = queue(id);
    auto done = cutDuring(job_id, "developer", [&] {
      // A stop writes the status before it cuts the run; a shutdown only cuts it.
      if (c.stop) store_->Update(job_id, {.Status = std::string(store::kStopped), .Note = "stopped from cli"});
    });
    EXPECT_TRUE(done.has_value());
    auto rs = runs(job_id);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].Outcome, "ready");
    EXPECT_EQ(rs[1].Stage, "developer");
    EXPECT_EQ(rs[1].Outcome, c.outcome);
    EXPECT_EQ(rs[1].Error, "") << "not an error: nothing went wrong with the run itself";
    EXPECT_FALSE(store::isZero(rs[1].EndedAt));
    store::Job j = job(job_id);
    EXPECT_EQ(j.History, (Strings{"architect:ready"}));
    EXPECT_EQ(j.Status, c.stop ? store::kStopped : store::kRunning);
  }
}

TEST_F(RunRecords, ATimeOutIsNamedInTheRecordAndTheNote) {
  cfg_.StageTimeout = std::chrono::seconds(2);
  const std::string id = newIssue("Never finishes [hang:developer]");
  const int64_t job_id = queue(id);
  ASSERT_TRUE(runJob(job_id).has_value());
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kFailed);
  EXPECT_EQ(j.Note, "developer produced no result twice: timed out after 2s");
  EXPECT_EQ(j.History, (Strings{"architect:ready", "developer:timed_out", "developer:timed_out"}));
  auto rs = runs(job_id);
  ASSERT_EQ(rs.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(rs[i].Outcome, "timed_out");
    EXPECT_EQ(rs[i].Error, "timed out after 2s");
  }
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[2].Prompt.find("the previous run ended without a structured result (timed out after 2s)"),
            std::string::npos);
}

TEST_F(RunRecords, AMissingAgentDefinitionFailsTheJobAtOnce) {
  git_->git(git_->repo(), {"rm", "--quiet", ".claude/agents/architect.md"});
  git_->git(git_->repo(), {"commit", "--quiet", "-m", "Lose the architect"});
  git_->git(git_->repo(), {"push", "--quiet", "origin", "main"});
  const std::string id = newIssue("Plan me");
  const int64_t job_id = queue(id);
  ASSERT_TRUE(runJob(job_id).has_value());

  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kFailed);
  EXPECT_TRUE(j.Note.starts_with(".claude/agents/architect.md is missing: it must begin with front matter")) << j.Note;
  EXPECT_NE(j.Note.find("`name: architect`"), std::string::npos) << j.Note;
  EXPECT_NE(j.Note.find("origin/main"), std::string::npos) << j.Note;
  // No retry: the same repository would fail the same way.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(j.History, (Strings{"architect:error"}));
  auto rs = runs(job_id);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Error, j.Note);
  // The owner hears what to fix and how to go again.
  bool told = false;
  for (const auto& c : comments(id)) {
    told = told || (c.find("⛔ Stopped, needs you: .claude/agents/architect.md is missing") != std::string::npos &&
                    c.ends_with("\nTo try again: `kep run " + id + "`"));
  }
  EXPECT_TRUE(told);
}

// The real program: an agent run cut by kill -9 leaves its record (completed as interrupted
// by the next start) and nothing the agent started outlives the restart, not even a process
// that left the agent's process group; nor the shutdown after it.
class KilledStart : public e2e::testing::World {};

TEST_F(KilledStart, RecordsTheCutRunAndEndsWhatItsAgentLeftBehind) {
  addStageAgents();
  config::Config c = cfg();
  {
    auto st = store::Store::Open(c.StateDir);
    ASSERT_TRUE(st.has_value());
    st->Set("relay.token", token_);
    st->Set("relay.linearId", me_.value("linearId", ""));
  }
  const std::string dir = git_->dir().path();
  // The agent starts a daemon of its own and then works until it is killed.
  const std::string pidfile = dir + "/agent.pids";
  const std::string script = git_->dir().write(
      "agent.script",
      "detached 600000\npidfile " + pidfile + "\n" +
          R"(print {"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.25,"result":"Thinking."})" +
          "\nsleep 600000\n");
  std::vector<std::string> env;
  for (auto& kv : kepEnv()) {
    if (!kv.starts_with("CLAUDE_BIN=")) env.push_back(kv);
  }
  env.push_back(std::string("CLAUDE_BIN=") + kep::testing::paths::kFakeClaude);
  env.push_back("FAKE_CLAUDE_SCRIPTS=" + script);

  auto daemonOf = [&]() -> pid_t {
    std::ifstream in(pidfile);
    pid_t agent = 0, daemon = 0;
    in >> agent >> daemon;
    return daemon;
  };
  auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.find(") Z ") == std::string::npos;
  };

  const std::string id = newIssue("Think forever");
  pid_t first_daemon = 0;
  int64_t job_id = 0;
  {
    Child kep({"start"}, env, dir + "/start1.log");
    ASSERT_TRUE(kep.waitFor("[scheduler] started", 60s)) << kep.err();
    ASSERT_TRUE(delegate(id));
    // The run is recorded as it starts, with the cost the agent has reported so far.
    ASSERT_TRUE(eventually(
        [&] {
          auto st = store::Store::Open(c.StateDir);
          auto j = st ? st->ByRef(store::kIssue, id) : std::nullopt;
          if (!j) return false;
          job_id = j->ID;
          auto rs = st->StageRuns(j->ID);
          return rs.size() == 1 && rs[0].Outcome == kRunRunning && rs[0].CostUSD == 0.25 && daemonOf() > 0;
        },
        60s))
        << kep.err();
    first_daemon = daemonOf();
    kep.signal(SIGKILL);
    EXPECT_EQ(kep.wait(10s), 128 + SIGKILL);
  }
  ASSERT_TRUE(alive(first_daemon)) << "nothing was left for the restart to end";
  std::filesystem::remove(pidfile);

  Child again({"start"}, env, dir + "/start2.log");
  ASSERT_TRUE(again.waitFor("[scheduler] started", 60s)) << again.err();
  EXPECT_TRUE(eventually([&] { return !alive(first_daemon); }, 10s)) << "the killed kep's agent left a daemon running";
  {
    auto st = store::Store::Open(c.StateDir);
    ASSERT_TRUE(st.has_value());
    auto rs = st->StageRuns(job_id);
    ASSERT_GE(rs.size(), 1u);
    EXPECT_EQ(rs[0].Stage, "architect");
    EXPECT_EQ(rs[0].Outcome, "interrupted");
    EXPECT_DOUBLE_EQ(rs[0].CostUSD, 0.25);
  }
  EXPECT_NE(again.err().find("1 agent run(s) an earlier kep left unfinished recorded as interrupted"),
            std::string::npos)
      << again.err();

  // The job runs again; a shutdown during that run ends its daemon too and records it.
  ASSERT_TRUE(eventually([&] { return daemonOf() > 0; }, 60s)) << again.err();
  pid_t second_daemon = daemonOf();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(60s), 0) << again.err();
  EXPECT_TRUE(eventually([&] { return !alive(second_daemon); }, 10s)) << "a daemon outlived the shutdown";
  auto st = store::Store::Open(c.StateDir);
  ASSERT_TRUE(st.has_value());
  auto rs = st->StageRuns(job_id);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].Outcome, "interrupted");
}

}  // namespace
}  // namespace kep::orchestrator::testing
