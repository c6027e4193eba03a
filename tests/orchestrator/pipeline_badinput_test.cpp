// Agents and surroundings that misbehave: every one ends in a recorded, explained status
// (a retry, a failure with a clear note, or an error the scheduler records as a crash),
// never in a hung job.

#include <sys/stat.h>

#include <algorithm>

#include "kep/base/text.h"
#include "world.h"

namespace kep::orchestrator::testing {
namespace {

using Strings = std::vector<std::string>;

// The last lines every fake agent prints: a result event whose structured output is given.
std::string resultScript(const std::string& structured) {
  return "printf '%s\\n' '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
         "\"session_id\":\"11111111-1111-4111-8111-111111111111\",\"total_cost_usd\":0.25,\"result\":\"done\","
         "\"structured_output\":" +
         structured + "}'\n";
}

class BadInput : public World {
 protected:
  // Makes `body` (bash) the agent command for the next runs.
  void agentScript(const std::string& name, const std::string& body) {
    std::string path = git_->dir().write("agents/" + name, "#!/usr/bin/env bash\ncat >/dev/null\n" + body, 0755);
    cfg_.ClaudeBin = path;
  }
};

TEST_F(BadInput, BrokenResultsAreRetriedOnceThenFailTheJob) {
  struct Case {
    const char* name;
    std::string body;
    std::string why;  // what the note says after "architect produced no result twice: "
  };
  const std::vector<Case> cases = {
      {"garbage", "printf 'garbage\\n{not json\\n\\x01\\xff\\n'\n", ""},
      {"wrong types", resultScript(R"({"outcome":5,"summary":["not","text"]})"), ""},
      {"foreign outcome", resultScript(R"({"outcome":"celebrate","summary":"party"})"),
       "outcome \"celebrate\" is not one of ready, split, needs_input"},
      {"exits at once", "echo 'Not logged in' >&2\nexit 1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentScript(c.name, c.body);
    const std::string id = newIssue(std::string("Bad agent: ") + c.name);
    const int64_t job_id = queue(id);
    ASSERT_TRUE(runJob(job_id, std::chrono::seconds(60)).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, store::kFailed);
    const std::string prefix = "architect produced no result twice: ";
    EXPECT_TRUE(text::startsWith(j.Note, prefix)) << j.Note;
    EXPECT_GT(j.Note.size(), prefix.size()) << "the note must say why";
    if (!c.why.empty()) {
      EXPECT_EQ(j.Note, prefix + c.why);
    }
    EXPECT_EQ(j.History, (Strings{"architect:error", "architect:error"}));
  }
}

TEST_F(BadInput, AHugeSummaryAndOddQuestionsStillPauseTheJob) {
  // 10 MB of summary on one line, and questions with new lines and quotes.
  agentScript("huge",
              "s=$(head -c 10000000 /dev/zero | tr '\\0' 'a')\n"
              "printf '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
              "\"session_id\":\"11111111-1111-4111-8111-111111111111\",\"total_cost_usd\":0.5,\"result\":\"x\","
              "\"structured_output\":{\"outcome\":\"needs_input\",\"summary\":\"%s\","
              "\"questions\":[\"Which \\\\\"one\\\\\"?\\\\nOr both?\"]}}\\n' \"$s\"\n");
  const std::string id = newIssue("Talkative");
  const int64_t job_id = queue(id);
  ASSERT_TRUE(runJob(job_id, std::chrono::seconds(60)).has_value());
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kWaitingInput);
  EXPECT_EQ(j.SessionID, "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(j.History, (Strings{"architect:needs_input"}));
  auto labels = sandboxIssue(id)["labels"];
  EXPECT_NE(labels.dump().find("needs-input"), std::string::npos);
}

TEST_F(BadInput, LosingLinearMidStageIsAnErrorForTheScheduler) {
  const std::string id = newIssue("Vanishing access");
  const int64_t job_id = queue(id);
  script([&](const Context&, const runner::Request&) -> std::optional<runner::Run> {
    control("POST", "/sandbox/tokens/suspend", {{"token", token_}});
    runner::Result r;
    r.Outcome = "ready";
    r.Summary = "planned";
    return runner::Run{.Result = r, .SessionID = "s", .CostUSD = 0, .Err = ""};
  });
  auto done = runJob(job_id);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(text::contains(done.error().message(), "reading " + id)) << done.error().message();
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kRunning) << "the scheduler, not the pipeline, records the crash";
  EXPECT_EQ(j.History, (Strings{"architect:ready"}));
}

TEST_F(BadInput, ABranchDeletedUnderTheWorktreeEndsInARecordedStatus) {
  const std::string id = newIssue("Pulled rug");
  const int64_t job_id = queue(id);
  script([&](const Context&, const runner::Request& req) -> std::optional<runner::Run> {
    if (req.Stage != "qa") return std::nullopt;
    // The developer's branch disappears from under its worktree before QA runs.
    std::string branch = git_->git(req.Dir, {"rev-parse", "--abbrev-ref", "HEAD"});
    branch = std::string(text::trim(branch));
    git_->git(req.Dir, {"checkout", "--quiet", "--detach"});
    git_->git(git_->repo(), {"branch", "-D", "--quiet", branch});
    return std::nullopt;
  });
  ASSERT_TRUE(runJob(job_id).has_value());
  // QA still finds the commit in the worktree; the reviewer cannot push a branch that is
  // gone, and after its one retry the job fails saying so.
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kFailed);
  EXPECT_TRUE(text::startsWith(j.Note, "reviewer produced no result twice: ")) << j.Note;
  EXPECT_TRUE(text::contains(j.Note, "src refspec")) << j.Note;
}

}  // namespace
}  // namespace kep::orchestrator::testing
