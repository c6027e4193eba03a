#include <string>
#include <vector>

#include "kep/orchestrator/reporter.h"
#include "kep/protocol/json.h"
#include "orch_fixture.h"
#include "stub_relay.h"

namespace kep::orchestrator::testing {
namespace {

store::Job makeJob(std::string status, std::string note) {
  store::Job job;
  job.ID = 1;
  job.Kind = "issue";
  job.Ref = "VEL-1";
  job.Status = std::move(status);
  job.Note = std::move(note);
  return job;
}

TEST(Snapshot, BlockedByNotesAndCuts) {
  std::string ascii400(400, 'a');
  // 299 ASCII bytes, then a 3-byte character across the 300-byte cut.
  std::string split = std::string(299, 'b') + "€€";
  std::string exact = std::string(298, 'c') + "é" + "tail";  // é ends exactly at byte 300
  struct Case {
    std::string status, note;
    std::vector<std::string> blocked;
    std::string want_note;
  };
  const std::vector<Case> cases{
      {"waiting_deps", "blocked by VEL-3, VEL-7", {"VEL-3", "VEL-7"}, ""},
      {"waiting_deps", "waiting on the API team", {}, "waiting on the API team"},
      {"failed", "blocked by VEL-3", {}, "blocked by VEL-3"},
      {"failed", ascii400, {}, std::string(300, 'a') + "…"},
      {"failed", split, {}, std::string(299, 'b') + "…"},
      {"failed", exact, {}, std::string(298, 'c') + "é…"},
      {"failed", std::string(300, 'd'), {}, std::string(300, 'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.note.substr(0, 30));
    auto got = snapshot({makeJob(c.status, c.note)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].BlockedBy, c.blocked);
    EXPECT_EQ(got[0].Note, c.want_note);
  }
}

TEST(Snapshot, EmptyListEncodesAsAnArray) {
  protocol::Status status{.Jobs = snapshot({})};
  EXPECT_EQ(nlohmann::json::parse(protocol::encode(status))["jobs"], nlohmann::json::array());
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir_.path());
    ASSERT_TRUE(opened.has_value());
    store_ = std::make_unique<store::Store>(std::move(*opened));
  }
  int sends() { return static_cast<int>(relay_.requests("/v1/status").size()); }
  nlohmann::json lastSent() { return nlohmann::json::parse(relay_.requests("/v1/status").back().body); }
  void beat() { reporter_.tick(Context::background(), *store_, client_, clock_.now()); }

  kep::testing::TempDir dir_;
  kep::testing::LogCapture logs_;
  std::unique_ptr<store::Store> store_;
  std::atomic<int> fail_status_{0};
  StubRelay relay_{[this](const httplib::Request&, httplib::Response& res) {
    int s = fail_status_.load();
    res.status = s == 0 ? 200 : s;
    res.set_content(s == 0 ? "{}" : R"({"error":"dashboard is down"})", "application/json");
  }};
  relay::Client client_{relay_.url(), "tok"};
  Reporter reporter_;
  TestClock clock_;
};

TEST_F(ReporterTest, SendsOnChangeAndEveryFiveMinutes) {
  auto j = store_->Enqueue(store::kIssue, "VEL-1", "");
  ASSERT_TRUE(j);
  auto done = store_->Enqueue(store::kIssue, "VEL-2", "");
  store_->Update(done->ID, {.Status = std::string(store::kDone)});

  beat();
  ASSERT_EQ(sends(), 1);
  auto jobs = lastSent()["jobs"];
  ASSERT_EQ(jobs.size(), 1u) << "done jobs are not reported";
  EXPECT_EQ(jobs[0]["ref"], "VEL-1");
  EXPECT_EQ(jobs[0]["status"], "queued");

  clock_.advance(5s);
  beat();
  EXPECT_EQ(sends(), 1) << "nothing changed";

  clock_.advance(std::chrono::minutes(5) - 5s);
  beat();
  EXPECT_EQ(sends(), 2) << "five minutes after the last send";

  store_->Update(j->ID, {.Status = std::string(store::kStopped)});
  clock_.advance(5s);
  beat();
  ASSERT_EQ(sends(), 3);
  EXPECT_EQ(lastSent()["jobs"], nlohmann::json::array());
}

TEST_F(ReporterTest, OneLogLinePerRunOfTheSameFailure) {
  ASSERT_TRUE(store_->Enqueue(store::kIssue, "VEL-1", ""));
  fail_status_ = 502;
  // An hour of failures: a beat a minute keeps the test short; each one sends again.
  for (int i = 0; i < 60; ++i) {
    beat();
    clock_.advance(1min);
  }
  auto lines = logs_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("reporting jobs for the dashboard") != l.npos; }),
            1);
  EXPECT_EQ(sends(), 60) << "every beat retries while nothing was accepted";
  fail_status_ = 0;
  beat();
  EXPECT_EQ(sends(), 61);
  beat();
  EXPECT_EQ(sends(), 61);
  fail_status_ = 502;
  store_->Enqueue(store::kIssue, "VEL-2", "");
  beat();
  lines = logs_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("reporting jobs for the dashboard") != l.npos; }),
            2) << "a new run of failures after a success is logged again";
}

TEST_F(ReporterTest, SilentWhileShuttingDown) {
  ASSERT_TRUE(store_->Enqueue(store::kIssue, "VEL-1", ""));
  fail_status_ = 500;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  reporter_.tick(ctx, *store_, client_, clock_.now());
  EXPECT_FALSE(logs_.contains("reporting jobs"));
}

}  // namespace
}  // namespace kep::orchestrator::testing
