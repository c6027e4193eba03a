// Activities the event loop hands over: a slow or failing Linear never holds up the next
// event, nothing handed over is lost before shutdown ends, and a session's activities keep
// their order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kep/orchestrator/poster.h"
#include "orch_fixture.h"
#include "stub_relay.h"

namespace kep::orchestrator::testing {
namespace {

// A gate a test opens; closed waits end on their own after 20 s so a failing test cannot hang.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Linear (through the relay's proxy) that answers activities only once its gate is open.
struct SlowLinear {
  explicit SlowLinear(int status = 200)
      : stub([this, status](const httplib::Request&, httplib::Response& res) {
          gate.wait();
          res.status = status;
          res.set_content(status == 200 ? R"({"data":{"agentActivityCreate":{"success":true}}})" : "down",
                          "application/json");
        }) {}
  // The posted activities as (session, body), in the order they arrived.
  std::vector<std::pair<std::string, std::string>> posted() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : stub.requests("/v1/linear/graphql")) {
      json input = json::parse(r.body)["variables"]["input"];
      out.emplace_back(input["agentSessionId"], input["content"]["body"]);
    }
    return out;
  }
  Gate gate;
  StubRelay stub;
};

class PosterTest : public OrchTest {
 protected:
  // An orchestrator whose Linear is `slow`; relay and store stay the sandbox's.
  std::unique_ptr<Orchestrator> withLinear(SlowLinear& slow) {
    slow_cfg_ = cfg_;
    slow_cfg_.RelayURL = slow.stub.url();
    slow_client_ = std::make_unique<linear::Client>(slow_cfg_, [this](const std::string& k) { return store_->Get(k); });
    auto orch = std::make_unique<Orchestrator>(cfg_, *store_, *slow_client_, *github_, *relay_);
    orch->setPipelines(pipelines_->func(), pipelines_->func());
    return orch;
  }
  config::Config slow_cfg_;
  std::unique_ptr<linear::Client> slow_client_;
};

TEST_F(PosterTest, ASlowLinearDoesNotHoldTheNextEventAndTheThoughtsArriveInOrder) {
  SlowLinear slow;
  auto orch = withLinear(slow);
  std::string first = newIssue("One"), second = newIssue("Two");
  protocol::Event a = delegate(first);
  protocol::Event b = delegate(second);

  orch->Dispatch(ctx_, a);
  ASSERT_TRUE(eventually([&] { return slow.stub.requests().size() == 1; })) << "the first thought is being posted";
  // The first post hangs in Linear; the next event is handled all the same.
  orch->Dispatch(ctx_, b);
  EXPECT_EQ(job(second).Status, store::kQueued);
  EXPECT_EQ(slow.stub.requests().size(), 1u) << "the second thought waits behind the first";

  slow.gate.open();
  ASSERT_TRUE(eventually([&] { return slow.posted().size() == 2; }));
  using Posted = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(slow.posted(), (Posted{{a.AgentSessionID, "Queued; starting shortly."},
                                   {b.AgentSessionID, "Queued; starting shortly."}}));
  EXPECT_FALSE(logs_.contains("activity failed"));
}

TEST_F(PosterTest, ShutdownDeliversWhatTheLastEventsHandedOver) {
  SlowLinear slow;
  auto orch = withLinear(slow);
  std::vector<protocol::Event> events;
  for (const char* title : {"One", "Two", "Three"}) events.push_back(delegate(newIssue(title)));
  for (const auto& ev : events) orch->Dispatch(ctx_, ev);
  std::thread opener([&] {
    // Opened only once shutdown has begun: the posts are still waiting when it starts.
    std::this_thread::sleep_for(100ms);
    slow.gate.open();
  });
  cancel_();
  EXPECT_TRUE(orch->Shutdown(5s));
  opener.join();
  EXPECT_EQ(slow.posted().size(), 3u);
  EXPECT_FALSE(logs_.contains("not posted"));
}

TEST_F(PosterTest, AFailingLinearIsOnlyLogged) {
  SlowLinear down(502);
  down.gate.open();
  auto orch = withLinear(down);
  std::string id = newIssue("One");
  orch->Dispatch(ctx_, delegate(id));
  EXPECT_EQ(job(id).Status, store::kQueued);
  EXPECT_TRUE(eventually([&] { return logs_.contains("[linear] activity failed: "); }));
}

TEST_F(PosterTest, AStopNoticeWaitsForTheQueuedThoughtOfItsSession) {
  SlowLinear slow;
  auto orch = withLinear(slow);
  std::string id = newIssue("One");
  protocol::Event ev = delegate(id);
  orch->Dispatch(ctx_, ev);
  ASSERT_TRUE(eventually([&] { return slow.stub.requests().size() == 1; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    slow.gate.open();
  });
  orch->StopJob(ctx_, id, "Linear");
  opener.join();
  auto posted = slow.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].second, "Queued; starting shortly.");
  EXPECT_TRUE(posted[1].second.starts_with("Stopped from Linear.")) << posted[1].second;
}

// The poster on its own, with a post function the test controls.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::atomic<int> aborted{0};
  Gate gate;
  Poster::PostFunc func() {
    return [this](const Context& ctx, const PendingActivity& a) -> Result<void> {
      auto wake = ctx.onCancel([this] { gate.open(); });
      gate.wait();
      if (ctx.done()) {
        ++aborted;
        return fail(*ctx.err());
      }
      std::lock_guard lock(mu);
      bodies.push_back(a.Body);
      return {};
    };
  }
};

TEST(PosterUnit, AFullQueueMakesTheNextPostWaitForRoom) {
  Recorder rec;
  Poster poster(rec.func(), 1);
  poster.post({"s", "thought", "one", false});  // taken by the worker, held at the gate
  ASSERT_TRUE(eventually([&] { return !poster.flush(Context::background(), "s", 0ms); }));
  poster.post({"s", "thought", "two", false});  // fills the queue
  std::atomic<bool> third_in{false};
  std::thread t([&] {
    poster.post({"s", "thought", "three", false});
    third_in = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_in.load()) << "no room: the post waits";
  rec.gate.open();
  t.join();
  EXPECT_TRUE(poster.flush(Context::background(), "s", 10s));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.bodies, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(PosterUnit, CloseGivesUpAfterItsGraceAbortsThePostInFlightAndSaysWhatWasDropped) {
  kep::testing::LogCapture logs;
  Recorder rec;
  Poster poster(rec.func());
  poster.post({"s", "thought", "one", false});
  poster.post({"s", "thought", "two", false});
  EXPECT_FALSE(poster.close(50ms));
  EXPECT_EQ(rec.aborted.load(), 1);
  EXPECT_TRUE(logs.contains("[linear] 1 activities not posted: shutting down"));
  poster.post({"s", "thought", "late", false});
  EXPECT_TRUE(logs.contains("[linear] activity for session s not posted: shutting down"));
  EXPECT_TRUE(rec.bodies.empty());
}

TEST(PosterUnit, FlushEndsWithItsContext) {
  Recorder rec;
  Poster poster(rec.func());
  poster.post({"s", "thought", "one", false});
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  EXPECT_FALSE(poster.flush(ctx, "s", 20s)) << "the session still has its post in flight";
  canceller.join();
  EXPECT_TRUE(poster.flush(Context::background(), "other", 0ms)) << "nothing pending for another session";
  rec.gate.open();
  EXPECT_TRUE(poster.flush(Context::background(), "s", 10s));
}

}  // namespace
}  // namespace kep::orchestrator::testing
