// A state file that refuses writes (a full disk): what the store could not record is neither
// reported as something else nor told to the owner, and the event that asked for it comes again.

#include <functional>
#include <string>
#include <vector>

#include "kep/base/text.h"
#include "orch_fixture.h"
#include "state_sql.h"

namespace kep::orchestrator::testing {
namespace {

using e2e::testing::RefusedWrites;
using Strings = std::vector<std::string>;

class RefusedWritesTest : public OrchTest {
 protected:
  std::string stateFile() const { return cfg_.StateDir + "/kep.sqlite"; }
  bool saidSomethingStartingWith(const std::string& id, const std::string& prefix) {
    for (const auto& a : activities(id)) {
      if (text::startsWith(a, prefix)) return true;
    }
    return false;
  }
};

// A delegation the store cannot write is an event not handled (the work loop delivers it
// again), never "already active": the session hears nothing of it, and once there is room the
// same event is handled as if it came for the first time.
TEST_F(RefusedWritesTest, ADelegationTheStoreRefusesIsNotHandledAndItsRetryIs) {
  struct Case {
    const char* name;
    std::string before;  // the issue's job status before the event; empty: no job
    std::vector<RefusedWrites::Rule> refused;
    std::string after;   // the job's status once the event is handled
    std::string said;    // what the session hears then
  };
  const std::vector<Case> cases = {
      {"a new issue", "", {{"jobs", "INSERT"}}, "queued", "Queued; starting shortly."},
      {"a finished job queued again", "done", {{"jobs", "UPDATE"}}, "queued", "Queued; starting shortly."},
      {"an active job taking the new session", "running", {{"jobs", "UPDATE"}}, "running",
       " is already in the pipeline."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = newIssue(std::string("Delegated onto a full disk: ") + c.name);
    if (!c.before.empty()) {
      auto made = orch_->EnqueueIssue(id, "", "cli");
      ASSERT_TRUE(made.has_value());
      store_->Update(made->ID, {.Status = c.before});
    }
    protocol::Event ev = delegate(id);
    {
      RefusedWrites full(stateFile(), c.refused);
      auto handled = orch_->Dispatch(ctx_, ev);
      ASSERT_FALSE(handled.has_value());
      EXPECT_TRUE(is(handled.error(), store::ErrNotWritten));
      EXPECT_TRUE(text::contains(handled.error().message(), "database or disk is full")) << handled.error().message();
      EXPECT_FALSE(logs_.contains(id + " already active"));
      EXPECT_TRUE(logs_.contains("[scheduler] " + id + ": couldn't queue it (linear delegation): "));
      auto now = store_->ByRef(store::kIssue, id);
      EXPECT_EQ(now.has_value(), !c.before.empty());
      if (now) {
        EXPECT_EQ(now->Status, c.before);
        EXPECT_EQ(now->AgentSessionID, "");
      }
    }
    // Room again: the same event, delivered again, is handled.
    ASSERT_TRUE(orch_->Dispatch(ctx_, ev).has_value());
    EXPECT_EQ(job(id).Status, c.after);
    EXPECT_EQ(job(id).AgentSessionID, ev.AgentSessionID);
    const std::string said = c.said.front() == ' ' ? id + c.said : c.said;
    EXPECT_TRUE(eventually([&] { return activities(id) == Strings{said}; })) << text::join(activities(id), " | ");
  }
}

// Where a written status is what the owner is told (failed, stopped, crashed, an answer taken),
// a refused write is logged and the owner hears nothing; with room again the same call says it.
TEST_F(RefusedWritesTest, TheOwnerIsToldOnlyWhatWasStored) {
  struct Case {
    const char* name;
    std::string status;  // the job's status before
    std::function<Result<void>(const store::Job&)> act;
    std::string after;   // the status once written
    std::string said;    // what the owner hears then (the start of it)
    std::string logged;  // how the refusal is logged
  };
  const std::vector<Case> cases = {
      {"a failure", "running", [&](const store::Job& j) { return orch_->fail(ctx_, j, nullptr, "no plan"); },
       "failed", "⛔ Stopped, needs you: no plan", ": recording the failure: "},
      {"a stop", "running", [&](const store::Job& j) { return orch_->StopJob(ctx_, j.Ref, "cli"); }, "stopped",
       "Stopped from cli.", ": stopping it: "},
      {"a crash", "running",
       [&](const store::Job& j) {
         orch_->crashed(j, Error("boom"));
         return Result<void>{};
       },
       "crashed", "Pipeline error: boom.", ": recording the crash: "},
      {"an answer", "waiting_input",
       [&](const store::Job& j) { return orch_->Answer(ctx_, j, "Use SQLite", "linear"); }, "queued",
       "Got it. Restarting the stage", ": keeping the answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = newIssue(std::string("Told on a full disk: ") + c.name);
    protocol::Event ev = delegate(id);
    auto made = orch_->EnqueueIssue(id, ev.AgentSessionID, "cli");
    ASSERT_TRUE(made.has_value());
    store_->Update(made->ID, {.Status = c.status});
    const store::Job before = job(id);
    {
      RefusedWrites full(stateFile(), RefusedWrites::everything());
      auto done = c.act(before);
      if (std::string(c.name) != "a crash") {
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(is(done.error(), store::ErrNotWritten)) << done.error().message();
      }
      EXPECT_EQ(job(id).Status, c.status);
      EXPECT_TRUE(logs_.contains("[store] " + id + c.logged)) << c.logged;
      EXPECT_FALSE(saidSomethingStartingWith(id, c.said));
    }
    ASSERT_TRUE(c.act(before).has_value());
    EXPECT_EQ(job(id).Status, c.after);
    EXPECT_TRUE(saidSomethingStartingWith(id, c.said)) << text::join(activities(id), " | ");
  }
}

}  // namespace
}  // namespace kep::orchestrator::testing
