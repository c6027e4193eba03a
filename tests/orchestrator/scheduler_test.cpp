#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "orch_fixture.h"
#include "state_sql.h"

namespace kep::orchestrator::testing {
namespace {

using Act = Script::Act;
using e2e::testing::RefusedWrites;
using e2e::testing::stateSQL;

class SchedulerTest : public OrchTest {
 protected:
  std::string stateFile() const { return cfg_.StateDir + "/kep.sqlite"; }
  // The first column of every row of a table, in insertion order.
  std::vector<long long> column(const std::string& table) {
    std::vector<long long> out;
    sqlite3* db = nullptr;
    if (sqlite3_open(stateFile().c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT * FROM " + table + " ORDER BY rowid").c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

shell::Options allowExit() {
  shell::Options opts;
  opts.allow_exit = true;
  return opts;
}

TEST_F(SchedulerTest, DelegatedIssueIsQueuedAnnouncedAndStartedInSlotZero) {
  std::string id = newIssue("First");
  pipelines_->set(id, {Act::Rest, std::string(store::kInPR)});
  protocol::Event ev = delegate(id);
  ASSERT_EQ(ev.Kind, "delegated");
  orch_->Dispatch(ctx_, ev);

  store::Job queued = job(id);
  EXPECT_EQ(queued.Status, store::kQueued);
  EXPECT_EQ(queued.AgentSessionID, ev.AgentSessionID);
  EXPECT_TRUE(logs_.contains("[scheduler] queued " + id + " (linear delegation)"));
  // Posted off the event loop: it arrives shortly after.
  EXPECT_TRUE(eventually([&] { return activities(id) == std::vector<std::string>{"Queued; starting shortly."}; }));

  orch_->tick(ctx_);
  EXPECT_EQ(job(id).Slot, 0);
  settle();
  EXPECT_EQ(pipelines_->runs(id), 1);
  EXPECT_EQ(job(id).Status, store::kInPR);
}

TEST_F(SchedulerTest, CapacityTakesLowestIdsAndReusesTheFreedSlot) {
  std::vector<std::string> refs;
  for (int i = 1; i <= 5; ++i) {
    std::string ref = "VEL-" + std::to_string(i);
    refs.push_back(ref);
    pipelines_->set(ref, {Act::Block});
    ASSERT_TRUE(orch_->EnqueueIssue(ref, "", "cli"));
  }
  orch_->tick(ctx_);
  ASSERT_TRUE(eventually([&] { return pipelines_->active() == 2; }));
  EXPECT_EQ(job("VEL-1").Status, store::kRunning);
  EXPECT_EQ(job("VEL-1").Slot, 0);
  EXPECT_EQ(job("VEL-2").Status, store::kRunning);
  EXPECT_EQ(job("VEL-2").Slot, 1);
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(job(refs[i - 1]).Status, store::kQueued) << refs[i - 1];

  // A pass with no free place starts nothing.
  orch_->tick(ctx_);
  EXPECT_EQ(job("VEL-3").Status, store::kQueued);

  pipelines_->release("VEL-1");
  ASSERT_TRUE(eventually([&] { return !orch_->isRunning(job("VEL-1").ID); }));
  orch_->tick(ctx_);
  EXPECT_EQ(job("VEL-3").Status, store::kRunning);
  EXPECT_EQ(job("VEL-3").Slot, 0);
  EXPECT_EQ(job("VEL-4").Status, store::kQueued);
  cancel_();
  settle();
}

TEST_F(SchedulerTest, ThreeCrashesInARowBackOffThenStop) {
  std::string id = newIssue("Crashy");
  pipelines_->set(id, {Act::Fail});
  orch_->Dispatch(ctx_, delegate(id));
  int64_t jid = job(id).ID;

  tickAndSettle();
  EXPECT_EQ(job(id).Status, store::kCrashed);
  EXPECT_EQ(job(id).Note, "boom");
  EXPECT_EQ(store_->Crashes(jid).second, clock_.now() + std::chrono::minutes(1));
  EXPECT_TRUE(logs_.contains("[orchestrator] job " + id + " crashed (1 in a row): boom"));

  clock_.advance(59s);
  tickAndSettle();
  EXPECT_EQ(pipelines_->runs(id), 1) << "retried before its minute";

  clock_.advance(1s);
  tickAndSettle();
  EXPECT_TRUE(logs_.contains("[scheduler] retrying " + id + " after a crash"));
  EXPECT_EQ(pipelines_->runs(id), 2);
  EXPECT_EQ(store_->Crashes(jid).second, clock_.now() + std::chrono::minutes(5));

  clock_.advance(299s);
  tickAndSettle();
  EXPECT_EQ(pipelines_->runs(id), 2);
  clock_.advance(1s);
  tickAndSettle();
  EXPECT_EQ(pipelines_->runs(id), 3);

  std::string note = "crashed 3 times in a row: boom. Fix it, then `kep run " + id + "` (or restart kep).";
  EXPECT_EQ(job(id).Status, store::kCrashed);
  EXPECT_EQ(job(id).Note, note);
  EXPECT_TRUE(store::isZero(store_->Crashes(jid).second));
  clock_.advance(std::chrono::hours(24));
  tickAndSettle();
  EXPECT_EQ(pipelines_->runs(id), 3) << "a third crash is left for the owner";

  EXPECT_EQ(activities(id), (std::vector<std::string>{"Queued; starting shortly.",
                                                      "Pipeline error: boom. kep retries it in 1m0s.",
                                                      "Pipeline error: boom. kep retries it in 5m0s.",
                                                      "Pipeline error, stopped: " + note}));
}

TEST_F(SchedulerTest, ProgressBetweenCrashesStartsTheCountAgain) {
  pipelines_->set("VEL-7", {Act::Fail});
  ASSERT_TRUE(orch_->EnqueueIssue("vel-7", "", "cli"));
  tickAndSettle();
  clock_.advance(1min);
  // The retry completes a stage (which clears the count) before it crashes again.
  pipelines_->before("VEL-7", [this](int64_t id) { store_->ClearCrashes(id); });
  tickAndSettle();
  EXPECT_EQ(pipelines_->runs("VEL-7"), 2);
  auto lines = logs_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return text::contains(l, "crashed (1 in a row)"); }),
            2);
  EXPECT_EQ(store_->Crashes(job("VEL-7").ID).second, clock_.now() + std::chrono::minutes(1));
}

TEST_F(SchedulerTest, StopCancelsABlockedPipelineWithoutCountingACrash) {
  pipelines_->set("VEL-2", {Act::Block});
  ASSERT_TRUE(orch_->EnqueueIssue("VEL-2", "", "cli"));
  orch_->tick(ctx_);
  ASSERT_TRUE(eventually([&] { return pipelines_->active() == 1; }));

  ASSERT_TRUE(store_->AddInbox("vel-2", "stop", "", "cli").has_value());
  orch_->tick(ctx_);
  settle();
  store::Job j = job("VEL-2");
  EXPECT_EQ(j.Status, store::kStopped);
  EXPECT_EQ(j.Note, "stopped from cli");
  EXPECT_EQ(store_->Crashes(j.ID).first, 0);
  EXPECT_FALSE(logs_.contains("crashed"));
  EXPECT_TRUE(logs_.contains(
      "[notify] VEL-2: Stopped from cli. Delegate again (or `kep run VEL-2`) to pick up where it left off."));
}

TEST_F(SchedulerTest, InboxStopAndAnswerFindAProjectWhateverTheCase) {
  ASSERT_TRUE(orch_->EnqueueProject("proj-4f2a", "linear project planned"));
  // What `kep stop proj-4f2a` leaves: the command line upper-cases refs.
  ASSERT_TRUE(store_->AddInbox("PROJ-4F2A", "stop", "", "cli").has_value());
  ASSERT_TRUE(store_->AddInbox("VEL-404", "answer", "yes", "cli").has_value());
  store_->Set("relay.token", "");  // signed out: the inbox is still consumed
  orch_->tick(ctx_);
  EXPECT_EQ(job("proj-4f2a").Status, store::kStopped);
  EXPECT_TRUE(store_->DrainInbox().empty());
}

TEST_F(SchedulerTest, SignedOutConsumesTheInboxButStartsNothing) {
  ASSERT_TRUE(orch_->EnqueueIssue("VEL-1", "", "cli"));
  ASSERT_TRUE(store_->AddInbox("VEL-9", "enqueue", "", "cli").has_value());
  store_->Set("relay.token", "");
  tickAndSettle();
  EXPECT_TRUE(store_->DrainInbox().empty());
  EXPECT_EQ(job("VEL-1").Status, store::kQueued);
  EXPECT_EQ(pipelines_->runs("VEL-1"), 0);
}

TEST_F(SchedulerTest, EnqueueOfAWaitingJobKeepsItsStatus) {
  auto j = orch_->EnqueueIssue("VEL-3", "", "cli");
  ASSERT_TRUE(j);
  store_->Update(j->ID, {.Status = std::string(store::kWaitingInput)});
  EXPECT_FALSE(orch_->EnqueueIssue("vel-3", "s-1", "linear delegation"));
  EXPECT_TRUE(logs_.contains("[scheduler] vel-3 already active (linear delegation)"));
  EXPECT_EQ(job("VEL-3").Status, store::kWaitingInput);
}

// A job queued again while its previous task is still finishing is not started twice; it
// starts on a later pass once that task is gone, and the old task's clean-up leaves the new
// task's entries alone.
TEST_F(SchedulerTest, AJobRequeuedWhileItsTaskFinishesIsNotStartedTwice) {
  pipelines_->set("VEL-5", {Act::Block});
  pipelines_->before("VEL-5", [this](int64_t id) {
    if (pipelines_->runs("VEL-5") == 1) store_->Update(id, {.Status = std::string(store::kQueued)});
  });
  ASSERT_TRUE(orch_->EnqueueIssue("VEL-5", "", "cli"));
  orch_->tick(ctx_);
  ASSERT_TRUE(eventually([&] { return pipelines_->active() == 1; }));
  // The stand-in counts the run as active just before it queues the job again.
  ASSERT_TRUE(eventually([&] { return job("VEL-5").Status == store::kQueued; }));

  orch_->tick(ctx_);
  EXPECT_EQ(pipelines_->runs("VEL-5"), 1);
  EXPECT_EQ(job("VEL-5").Status, store::kQueued);

  pipelines_->release("VEL-5");
  int64_t id = job("VEL-5").ID;
  ASSERT_TRUE(eventually([&] { return !orch_->isRunning(id); }));
  pipelines_->hold("VEL-5");
  orch_->tick(ctx_);
  EXPECT_TRUE(eventually([&] { return pipelines_->runs("VEL-5") == 2; }));
  EXPECT_TRUE(orch_->isRunning(id));
  cancel_();
  settle();
}

// A stop that lands between the pass's list of queued jobs and the start of one of them wins:
// a job moves to running only while it is still queued.
TEST_F(SchedulerTest, AStopBetweenTheListAndTheStartWins) {
  pipelines_->set("VEL-1", {Act::Block});
  pipelines_->set("VEL-2", {Act::Block});
  ASSERT_TRUE(orch_->EnqueueIssue("VEL-1", "", "cli"));
  ASSERT_TRUE(orch_->EnqueueIssue("VEL-2", "", "cli"));
  // The moment VEL-1 starts, VEL-2 is stopped from elsewhere, as `kep stop` in another
  // process would: after the pass read the list, before it reached VEL-2.
  stateSQL(stateFile(),
           "CREATE TRIGGER stop_two AFTER UPDATE OF status ON jobs WHEN NEW.ref = 'VEL-1' AND NEW.status = 'running' "
           "BEGIN UPDATE jobs SET status = 'stopped', note = 'stopped from cli' WHERE ref = 'VEL-2'; END;");
  orch_->tick(ctx_);
  ASSERT_TRUE(eventually([&] { return pipelines_->active() == 1; }));
  EXPECT_EQ(job("VEL-1").Status, store::kRunning);
  EXPECT_EQ(job("VEL-2").Status, store::kStopped);
  EXPECT_EQ(job("VEL-2").Note, "stopped from cli");
  EXPECT_FALSE(orch_->isRunning(job("VEL-2").ID));
  EXPECT_EQ(pipelines_->runs("VEL-2"), 0);
  // Its place was not taken: the next queued job can have it.
  ASSERT_TRUE(orch_->EnqueueIssue("VEL-3", "", "cli"));
  pipelines_->set("VEL-3", {Act::Block});
  orch_->tick(ctx_);
  EXPECT_TRUE(eventually([&] { return pipelines_->active() == 2; }));
  EXPECT_EQ(job("VEL-3").Slot, 1);
  cancel_();
  settle();
}

// A command leaves the inbox only once it has been applied, one by one: a process killed part
// way through a pass leaves what it had not applied for the next one. One whose write the
// store refuses stays, with every command after it, until there is room.
TEST_F(SchedulerTest, InboxCommandsLeaveOnlyOnceApplied) {
  struct Case {
    const char* name;
    bool refuse_first;
    std::vector<long long> seen_first;  // commands waiting at each applied stop, first pass
    size_t left_first;                  // commands left after the first pass
  };
  const std::vector<Case> cases = {
      {"room for everything", false, {2, 1}, 0},
      {"the first stop refused", true, {}, 2},
  };
  store_->Set("relay.token", "");  // signed out: the pass applies the inbox and starts nothing
  stateSQL(stateFile(),
           "CREATE TABLE seen (n INTEGER); CREATE TRIGGER count_inbox AFTER UPDATE OF status ON jobs "
           "WHEN NEW.status = 'stopped' BEGIN INSERT INTO seen SELECT count(*) FROM inbox; END;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stateSQL(stateFile(), "DELETE FROM seen; DELETE FROM jobs;");
    ASSERT_TRUE(orch_->EnqueueIssue("VEL-1", "", "cli"));
    ASSERT_TRUE(orch_->EnqueueIssue("VEL-2", "", "cli"));
    ASSERT_TRUE(store_->AddInbox("vel-1", "stop", "", "cli").has_value());
    ASSERT_TRUE(store_->AddInbox("vel-2", "stop", "", "cli").has_value());
    {
      std::optional<RefusedWrites> full;
      if (c.refuse_first) {
        full.emplace(stateFile(), std::vector<RefusedWrites::Rule>{{"jobs", "UPDATE", "NEW.ref = 'VEL-1'"}});
      }
      orch_->tick(ctx_);
      EXPECT_EQ(column("seen"), c.seen_first);
      EXPECT_EQ(store_->InboxCount(), static_cast<int64_t>(c.left_first));
      if (c.refuse_first) {
        EXPECT_EQ(job("VEL-1").Status, store::kQueued);
        EXPECT_EQ(job("VEL-2").Status, store::kQueued) << "applied before the command ahead of it";
        EXPECT_TRUE(logs_.contains("[scheduler] stop vel-1: updating job "));
        EXPECT_TRUE(logs_.contains("; kept for the next pass"));
      }
    }
    orch_->tick(ctx_);
    EXPECT_EQ(job("VEL-1").Status, store::kStopped);
    EXPECT_EQ(job("VEL-2").Status, store::kStopped);
    EXPECT_EQ(store_->InboxCount(), 0);
    EXPECT_EQ(column("seen"), (std::vector<long long>{2, 1}));
  }
}

// A job that ends (done, failed or stopped) gives its lease back, so another machine can pick
// the work up; a project's lease is PROJECT: and its id.
TEST_F(SchedulerTest, AJobThatEndsGivesItsLeaseBack) {
  struct Case {
    const char* name;
    std::string kind;
    std::function<void(const store::Job&)> end;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"failed", std::string(store::kIssue), [&](const store::Job& j) { (void)orch_->fail(ctx_, j, nullptr, "no"); },
       "failed"},
      {"stopped", std::string(store::kIssue), [&](const store::Job& j) { (void)orch_->StopJob(ctx_, j.Ref, "cli"); },
       "stopped"},
      {"merged", std::string(store::kIssue),
       [&](const store::Job& j) { (void)orch_->markMerged(ctx_, text::lower(j.Ref) + "-work", true); }, "done"},
      {"a failed project", std::string(store::kProject),
       [&](const store::Job& j) { (void)orch_->fail(ctx_, j, nullptr, "no slices"); }, "failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool project = c.kind == store::kProject;
    const std::string ref = project ? "p-" + std::to_string(++n) : newIssue(std::string("Leased, then ") + c.name);
    const std::string lease = project ? "PROJECT:" + ref : ref;
    auto granted = relay_->Claim(ctx_, lease);
    ASSERT_TRUE(granted.has_value() && granted->Granted);
    ASSERT_NE(control("GET", "/sandbox/leases").dump().find("\"" + lease + "\""), std::string::npos);
    auto made = project ? orch_->EnqueueProject(ref, "test") : orch_->EnqueueIssue(ref, "", "cli");
    ASSERT_TRUE(made.has_value());
    store_->Update(made->ID, {.Status = std::string(store::kRunning)});
    c.end(job(ref));
    EXPECT_EQ(job(ref).Status, c.status);
    EXPECT_EQ(control("GET", "/sandbox/leases").dump().find("\"" + lease + "\""), std::string::npos);
    EXPECT_FALSE(logs_.contains("[scheduler] releasing " + lease));
  }
}

TEST_F(SchedulerTest, StartRequeuesLeftoversAndTicksOnItsBeat) {
  auto a = orch_->EnqueueIssue("VEL-1", "", "cli");
  auto b = orch_->EnqueueIssue("VEL-2", "", "cli");
  ASSERT_TRUE(a && b);
  store_->Update(a->ID, {.Status = std::string(store::kRunning)});
  store_->RecordCrash(b->ID, Time{});
  store_->Update(b->ID, {.Status = std::string(store::kCrashed)});

  orch_->setIntervals(20ms, 1h);
  orch_->Start(ctx_);
  EXPECT_TRUE(logs_.contains("[scheduler] VEL-2 crashed before the restart; retrying it"));
  EXPECT_FALSE(logs_.contains("VEL-1 crashed"));
  EXPECT_TRUE(logs_.contains("[scheduler] started, max 2 in parallel"));
  EXPECT_EQ(store_->Crashes(b->ID).first, 0);
  EXPECT_TRUE(eventually([&] { return pipelines_->runs("VEL-1") == 1 && pipelines_->runs("VEL-2") == 1; }));
  cancel_();
}

TEST_F(SchedulerTest, ShutdownEndsEveryChildProcessItStarted) {
  // A job whose agent ignores SIGTERM: only the kill after the grace ends it.
  std::string pidfile = dir_ / "pid";
  orch_->setPipelines(
      [&](const Context& ctx, int64_t) -> Result<void> {
        auto out = shell::Run(ctx, "/bin/sh", {"-c", "echo $$ > " + pidfile + "; trap '' TERM; sleep 60 & wait; sleep 60"},
                              allowExit());
        return {};
      },
      pipelines_->func());
  ASSERT_TRUE(orch_->EnqueueIssue("VEL-1", "", "cli"));
  orch_->tick(ctx_);
  // The shell creates the file before it writes its pid: wait for the pid itself.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return shell::RunningChildren() == 1 && std::filesystem::file_size(pidfile, ec) > 0 && !ec;
  }));
  cancel_();
  EXPECT_TRUE(orch_->Shutdown(500ms));
  EXPECT_EQ(shell::RunningChildren(), 0u);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the shutdown";
  EXPECT_EQ(job("VEL-1").Status, store::kRunning) << "left for the next start to requeue";
}

}  // namespace
}  // namespace kep::orchestrator::testing
