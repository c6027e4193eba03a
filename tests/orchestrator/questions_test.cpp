// Questions and answers: a stage pauses for the owner, an answer resumes the paused
// conversation or restarts the stage, and the pending answer and reason are taken once.

#include <algorithm>

#include "kep/base/text.h"
#include "kep/brief/brief.h"
#include "kep/workspace/workspace.h"
#include "support/log_capture.h"
#include "world.h"

namespace kep::orchestrator::testing {
namespace {

using Strings = std::vector<std::string>;
using std::chrono::minutes;

bool has(const Strings& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class Questions : public World {
 protected:
  void at(minutes later) { clock_offset_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(later).count(); }
};

TEST_F(Questions, AnAnswerResumesInsideTheWindowAndRestartsAfterIt) {
  struct Case {
    const char* name;
    minutes later;
    std::string source;
    bool resume;
  };
  const std::vector<Case> cases = {
      {"54 minutes, cli", minutes(54), "cli", true},
      {"56 minutes, linear", minutes(56), "linear", false},
      {"56 minutes, cli", minutes(56), "cli", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    at(minutes(0));
    const std::string title = std::string("Pick a store [ask] ") + c.source;
    const std::string id = newIssue(title);
    const int64_t job_id = delegate(id);
    const std::size_t before = requests().size();

    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job paused = job(job_id);
    ASSERT_EQ(paused.Status, store::kWaitingInput);
    EXPECT_EQ(paused.Override, "architect");
    EXPECT_EQ(paused.Stage, "architect");
    EXPECT_FALSE(paused.SessionID.empty());
    EXPECT_FALSE(store::isZero(paused.PausedAt));
    EXPECT_EQ(paused.History, (Strings{"architect:needs_input"}));
    EXPECT_TRUE(has(sandboxIssue(id)["labels"].get<Strings>(), "needs-input"));
    Strings acts = activities(id);
    EXPECT_TRUE(std::any_of(acts.begin(), acts.end(), [](const std::string& a) {
      return text::startsWith(a, "❓ **architect** needs your input.\n") && text::contains(a, "\n\n1. ") &&
             text::endsWith(a, "\nReply here or on the issue.");
    }));

    at(c.later);
    const std::string answer = "Use SQLite, \"plain\" files are too fragile.\nKeep it small.";
    orch_->Answer(Context::background(), paused, answer, c.source);
    EXPECT_EQ(job(job_id).Status, store::kQueued);
    EXPECT_FALSE(has(sandboxIssue(id)["labels"].get<Strings>(), "needs-input"));
    const std::string posted = "**Answer from the owner (via " + c.source + "):**\n\n" + answer;
    EXPECT_EQ(has(comments(id), posted), c.source != "linear");
    EXPECT_TRUE(has(activities(id), c.resume ? "Got it. Resuming the paused session."
                                             : "Got it. Restarting the stage from its handoff note."));

    ASSERT_TRUE(runJob(job_id).has_value());
    EXPECT_EQ(job(job_id).Status, store::kInPR);
    auto reqs = requests();
    ASSERT_GE(reqs.size(), before + 2);
    const runner::Request& next = reqs[before + 1];
    EXPECT_EQ(next.Stage, "architect");
    if (c.resume) {
      EXPECT_EQ(next.Resume, paused.SessionID);
      EXPECT_EQ(next.Prompt, brief::Resume(answer));
    } else {
      EXPECT_EQ(next.Resume, "");
      brief::Input in;
      in.Identifier = id;
      in.Title = title;
      in.Worktree = cfg_.WorktreesDir + "/" + text::lower(id);
      in.Branch = workspace::BranchName(id, title);
      in.Reason = "answered";
      in.OwnerAnswer = answer;
      EXPECT_EQ(next.Prompt, brief::For("architect", in));
    }
    EXPECT_TRUE(has(activities(id), "Starting **architect** (answered).") || c.resume);
  }
}

TEST_F(Questions, QuestionsAreNumberedOneALineAndAPauseWithoutConversationRestarts) {
  const std::string id = newIssue("Ask oddly");
  const int64_t job_id = queue(id);
  script([&](const Context&, const runner::Request&) -> std::optional<runner::Run> {
    runner::Result r;
    r.Outcome = "needs_input";
    r.Summary = "Two things first.";
    r.Questions = {"Which \"db\"?", "Line one\nline two"};
    return runner::Run{.Result = r, .SessionID = "", .CostUSD = 0, .Err = ""};
  });
  ASSERT_TRUE(runJob(job_id).has_value());
  store::Job paused = job(job_id);
  EXPECT_EQ(paused.Status, store::kWaitingInput);
  EXPECT_TRUE(has(sandboxIssue(id)["labels"].get<Strings>(), "needs-input"));
  // No agent session: the questions arrive as a comment.
  EXPECT_TRUE(has(comments(id),
                  "❓ **architect** needs your input.\nTwo things first.\n\n1. Which \"db\"?\n2. Line one\nline two\n"
                  "\nReply here or on the issue."));

  orch_->Answer(Context::background(), paused, "Postgres", "cli");
  EXPECT_EQ(store_->Get(fmt::format("job.{}.answer", job_id)), R"({"text":"Postgres","mode":"restart"})");
}

TEST_F(Questions, AnswersToJobsThatDoNotWaitAreIgnored) {
  const std::string id = newIssue("Not waiting");
  const int64_t job_id = queue(id);
  for (std::string status : {"running", "queued", "in_pr"}) {
    SCOPED_TRACE(status);
    store_->Update(job_id, {.Status = status});
    kep::testing::LogCapture logs;
    orch_->Answer(Context::background(), job(job_id), "late", "cli");
    EXPECT_TRUE(logs.contains("[orchestrator] " + id + ": reply from cli while nothing is waiting; ignored"));
    EXPECT_EQ(job(job_id).Status, status);
    EXPECT_EQ(store_->Get(fmt::format("job.{}.answer", job_id)), "");
  }
  EXPECT_TRUE(comments(id).empty());
}

TEST_F(Questions, AnAnswerForAnIssueLinearCannotReadIsKept) {
  const int64_t job_id = queue("VEL-404");
  store_->Update(job_id, {.Status = std::string(store::kWaitingInput), .SessionID = "s"});
  kep::testing::LogCapture logs;
  EXPECT_TRUE(orch_->Answer(Context::background(), job(job_id), "anyway", "cli").has_value());
  EXPECT_EQ(job(job_id).Status, store::kWaitingInput);
  EXPECT_EQ(store_->Get(fmt::format("job.{}.answer", job_id)), R"({"text":"anyway","mode":"restart"})");
  EXPECT_TRUE(logs.contains("[orchestrator] VEL-404: "));
}

// The owner's answer and the stored reason stay until the run that used them has recorded its
// outcome: a run cut short (a stop, a shutdown, kill -9) or one that never starts (no Linear
// token) leaves them for the next run, which starts from them again.
TEST_F(Questions, WhatARunTookStaysUntilItsOutcomeIsRecorded) {
  enum class End { Interrupted, NoToken, Recorded };
  struct Case {
    const char* name;
    bool answer;  // an answer waits; else a stored reason does
    End end;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"answer, run interrupted", true, End::Interrupted, true},
      {"reason, run interrupted", false, End::Interrupted, true},
      {"answer, no Linear token", true, End::NoToken, true},
      {"answer, outcome recorded", true, End::Recorded, false},
      {"reason, outcome recorded", false, End::Recorded, false},
  };
  const std::string answer_json = R"({"text":"Use SQLite.","mode":"restart"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = newIssue(std::string("Take it once: ") + c.name);
    const int64_t job_id = queue(id);
    const std::string answer_key = fmt::format("job.{}.answer", job_id);
    const std::string reason_key = fmt::format("job.{}.reason", job_id);
    if (c.answer) {
      store_->Set(answer_key, answer_json);
    } else {
      store_->Set(reason_key, "plan_wrong");
    }
    store_->Update(job_id, {.Status = std::string(store::kRunning)});
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(120));
    script([&, cancel = cancel](const Context&, const runner::Request& req) -> std::optional<runner::Run> {
      // It was given the answer that waited.
      if (c.answer) {
        EXPECT_TRUE(text::contains(req.Prompt, "Use SQLite.")) << req.Prompt;
      }
      if (c.end == End::Interrupted) {
        cancel();  // SIGTERM while the agent works
        return runner::Run{.Result = std::nullopt, .SessionID = "", .CostUSD = 0, .Err = "interrupted"};
      }
      runner::Result r;
      r.Outcome = "needs_input";
      r.Summary = "One more thing.";
      r.Questions = {"Which file?"};
      return runner::Run{.Result = r, .SessionID = "conv-2", .CostUSD = 0, .Err = ""};
    });
    if (c.end == End::NoToken) token_reads_left_ = 1;  // the issue is read, the agent's token is not had
    auto ran = orch_->runIssue(ctx, job_id);
    token_reads_left_ = -1;
    EXPECT_EQ(ran.has_value(), c.end != End::NoToken) << (ran ? "" : ran.error().message());
    if (c.kept) {
      EXPECT_EQ(store_->Get(answer_key), c.answer ? answer_json : "");
      EXPECT_EQ(store_->Get(reason_key), c.answer ? "" : "plan_wrong");
    } else {
      EXPECT_EQ(store_->Get(answer_key), "");
      EXPECT_EQ(store_->Get(reason_key), c.answer ? "" : "first");
      EXPECT_EQ(job(job_id).Status, store::kWaitingInput);
    }
    EXPECT_EQ(job(job_id).History.empty(), c.end == End::Interrupted);
  }
}

TEST_F(Questions, PendingAnswersAndReasonsAreClearedOnlyWhenSettled) {
  const int64_t id = queue(newIssue("Take once"));
  EXPECT_EQ(orch_->pendingReason(id), "first");
  store_->Set(fmt::format("job.{}.reason", id), "qa_defects");
  EXPECT_EQ(orch_->pendingReason(id), "qa_defects");
  EXPECT_EQ(orch_->pendingReason(id), "qa_defects");
  orch_->settleTaken(id, {.answer = false, .reason = true});
  EXPECT_EQ(orch_->pendingReason(id), "first");
  EXPECT_EQ(store_->Get(fmt::format("job.{}.reason", id)), "first");

  store_->Set(fmt::format("job.{}.answer", id), R"({"text":"yes","mode":"resume"})");
  auto first = orch_->pendingAnswer(id);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Text, "yes");
  EXPECT_EQ(first->Mode, "resume");
  EXPECT_TRUE(orch_->pendingAnswer(id).has_value());
  orch_->settleTaken(id, {.answer = true, .reason = false});
  EXPECT_FALSE(orch_->pendingAnswer(id).has_value());

  for (const char* bad : {"not json", R"({"text":5,"mode":"resume"})", "[]"}) {
    SCOPED_TRACE(bad);
    store_->Set(fmt::format("job.{}.answer", id), bad);
    EXPECT_FALSE(orch_->pendingAnswer(id).has_value());
    EXPECT_EQ(store_->Get(fmt::format("job.{}.answer", id)), "");
  }
}

}  // namespace
}  // namespace kep::orchestrator::testing
