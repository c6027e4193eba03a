// Answers that arrive while Linear can't be read: kept with the job still waiting, and taken
// by a later scheduler pass once Linear answers again.

#include <string>
#include <vector>

#include "kep/base/text.h"
#include "orch_fixture.h"

namespace kep::orchestrator::testing {
namespace {

using Act = Script::Act;
using Strings = std::vector<std::string>;

class AnswersTest : public OrchTest {
 protected:
  Strings labels(const std::string& id) {
    Strings out;
    for (const auto& l : control("GET", "/sandbox/issues/" + id).value("labels", json::array())) {
      out.push_back(l.get<std::string>());
    }
    return out;
  }
  Strings comments(const std::string& id) {
    Strings out;
    for (const auto& c : control("GET", "/sandbox/issues/" + id).value("comments", json::array())) {
      out.push_back(c.value("body", ""));
    }
    return out;
  }
};

TEST_F(AnswersTest, AnAnswerLinearCannotTakeNowIsKeptAndTakenOnALaterPass) {
  struct Case {
    const char* source;
    bool commented;  // an answer from the command line is copied onto the issue
  };
  const std::vector<Case> cases = {{"cli", true}, {"linear", false}};
  const std::string token = store_->Get("relay.token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string id = newIssue(std::string("Asks a question, answered from ") + c.source);
    control("POST", "/sandbox/issues/" + id + "/labels", {{"add", Strings{"needs-input"}}});
    auto made = orch_->EnqueueIssue(id, "", "cli");
    ASSERT_TRUE(made.has_value());
    store_->Update(made->ID, {.Status = std::string(store::kWaitingInput), .SessionID = "conv-1",
                              .PausedAt = clock_.now()});
    pipelines_->set(id, {Act::Rest, std::string(store::kInPR)});

    // Linear can't be read for a moment (here: the sign-in is gone while the answer comes).
    store_->Set("relay.token", "");
    auto taken = orch_->Answer(ctx_, job(id), "Use SQLite.", c.source);
    EXPECT_TRUE(taken.has_value());
    EXPECT_EQ(job(id).Status, store::kWaitingInput);
    EXPECT_EQ(store_->Get(fmt::format("job.{}.answer", made->ID)), R"({"text":"Use SQLite.","mode":"resume"})");
    EXPECT_TRUE(logs_.contains("[orchestrator] " + id + ": ")) << "the read failure is logged";
    EXPECT_TRUE(logs_.contains("; the answer is kept and tried again"));
    EXPECT_EQ(pipelines_->runs(id), 0);

    // Linear is back: the next pass takes the answer in and starts the job with it.
    store_->Set("relay.token", token);
    tickAndSettle();
    EXPECT_EQ(pipelines_->runs(id), 1);
    EXPECT_EQ(job(id).Status, store::kInPR);
    const Strings marks = labels(id);
    EXPECT_EQ(std::count(marks.begin(), marks.end(), "needs-input"), 0);
    const std::string copied = std::string("**Answer from the owner (via ") + c.source + "):**\n\nUse SQLite.";
    Strings said = comments(id);
    EXPECT_EQ(std::count(said.begin(), said.end(), copied), c.commented ? 1 : 0);
    // Taken once: a later pass adds nothing.
    tickAndSettle();
    said = comments(id);
    EXPECT_EQ(std::count(said.begin(), said.end(), copied), c.commented ? 1 : 0);
    EXPECT_EQ(pipelines_->runs(id), 1);
  }
}

}  // namespace
}  // namespace kep::orchestrator::testing
