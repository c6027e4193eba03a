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

TEST_F(Questions, AnAnswerForAnIssueLinearCannotReadIsDropped) {
  const int64_t job_id = queue("VEL-404");
  store_->Update(job_id, {.Status = std::string(store::kWaitingInput), .SessionID = "s"});
  kep::testing::LogCapture logs;
  orch_->Answer(Context::background(), job(job_id), "anyway", "cli");
  EXPECT_EQ(job(job_id).Status, store::kWaitingInput);
  EXPECT_EQ(store_->Get(fmt::format("job.{}.answer", job_id)), "");
  EXPECT_TRUE(logs.contains("[orchestrator] VEL-404: "));
}

TEST_F(Questions, PendingAnswersAndReasonsAreTakenOnce) {
  const int64_t id = queue(newIssue("Take once"));
  EXPECT_EQ(orch_->takeReason(id), "first");
  EXPECT_EQ(store_->Get(fmt::format("job.{}.reason", id)), "first");
  store_->Set(fmt::format("job.{}.reason", id), "qa_defects");
  EXPECT_EQ(orch_->takeReason(id), "qa_defects");
  EXPECT_EQ(orch_->takeReason(id), "first");

  store_->Set(fmt::format("job.{}.answer", id), R"({"text":"yes","mode":"resume"})");
  auto first = orch_->takeAnswer(id);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Text, "yes");
  EXPECT_EQ(first->Mode, "resume");
  EXPECT_FALSE(orch_->takeAnswer(id).has_value());

  for (const char* bad : {"not json", R"({"text":5,"mode":"resume"})", "[]"}) {
    SCOPED_TRACE(bad);
    store_->Set(fmt::format("job.{}.answer", id), bad);
    EXPECT_FALSE(orch_->takeAnswer(id).has_value());
    EXPECT_EQ(store_->Get(fmt::format("job.{}.answer", id)), "");
  }
}

}  // namespace
}  // namespace kep::orchestrator::testing
