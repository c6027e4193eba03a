// The narrator's queue (merging, replacement, limits) driven directly, and its posting task
// with short intervals and a post function the test controls.

#include "kep/orchestrator/narrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace kep::orchestrator {
namespace {

Activity tool(const std::string& action, const std::string& param) {
  Activity a;
  a.action = action;
  a.params = {param};
  return a;
}

Activity thought(const std::string& text, bool ephemeral = true) {
  Activity a;
  a.text = text;
  a.ephemeral = ephemeral;
  return a;
}

std::string show(const Activity& a) { return a.thought() ? "thought:" + a.text : a.action + ":" + a.parameter(); }

std::vector<std::string> shown(const std::vector<Activity>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(show(a));
  return out;
}

// Records what is posted, when, and on which context; can be told to fail or to block.
class Recorder {
 public:
  PostFunc func() {
    return [this](const Context& ctx, const Activity& a) -> Result<void> {
      // Registered before the lock is taken: an already cancelled context runs it at once.
      CancelRegistration wake = ctx.onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      posts_.push_back(show(a));
      times_.push_back(Clock::now());
      cv_.notify_all();
      cv_.wait(lock, [&] { return !blocked_ || ctx.done(); });
      if (fail_) return std::unexpected(Error("502 Bad Gateway"));
      return {};
    };
  }
  void block(bool on) {
    std::lock_guard lock(mu_);
    blocked_ = on;
    cv_.notify_all();
  }
  void failAll() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Waits (at most 10 s) until n posts were started; false on time-out.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return posts_.size() >= n; });
  }
  std::vector<std::string> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> posts_;
  std::vector<Clock::time_point> times_;
  bool blocked_ = false;
  bool fail_ = false;
};

Narrator narrator(PostFunc post, Duration interval = 1h) {
  return Narrator("VEL-12", "/ws/vel-12", {"vel-12-add-login"}, std::move(post), interval);
}

PostFunc discard() {
  return [](const Context&, const Activity&) -> Result<void> { return {}; };
}

// ---- The queue

struct QueueCase {
  std::string name;
  std::vector<Activity> added;
  std::vector<std::string> want;
};

TEST(NarratorQueue, MergesAndReplaces) {
  const std::vector<QueueCase> cases = {
      {"same file twice is named once",
       {tool("Read", "a.ts"), tool("Read", "b.ts"), tool("Read", "a.ts")},
       {"Read:a.ts, b.ts"}},
      {"five distinct files: three named, two counted",
       {tool("Read", "a"), tool("Read", "b"), tool("Read", "c"), tool("Read", "d"), tool("Read", "e")},
       {"Read:a, b, c +2 more"}},
      {"an object beyond the three is counted once",
       {tool("Read", "a"), tool("Read", "b"), tool("Read", "c"), tool("Read", "d"), tool("Read", "d"),
        tool("Read", "a")},
       {"Read:a, b, c +1 more"}},
      {"only the newest step is merged into",
       {tool("Read", "a"), tool("Ran", "make"), tool("Read", "b")},
       {"Read:a", "Ran:make", "Read:b"}},
      {"successive thoughts: the last one stays", {thought("one"), thought("two"), thought("three")}, {"thought:three"}},
      {"a step between thoughts keeps both",
       {thought("one"), tool("Ran", "ls"), thought("two")},
       {"thought:one", "Ran:ls", "thought:two"}},
      {"a plain thought is not replaced", {thought("notice", false), thought("two")}, {"thought:notice", "thought:two"}},
      {"a thought does not merge into a step", {tool("Ran", "ls"), thought("hm")}, {"Ran:ls", "thought:hm"}},
  };
  for (const auto& c : cases) {
    auto n = narrator(discard());
    for (const auto& a : c.added) n.add(a);
    EXPECT_EQ(shown(n.queued()), c.want) << c.name;
  }
}

TEST(NarratorQueue, HoldsFiftyDroppingTheOldest) {
  auto n = narrator(discard());
  for (int i = 0; i < 60; ++i) n.add(tool(i % 2 ? "Ran" : "Read", std::to_string(i)));
  auto q = n.queued();
  ASSERT_EQ(q.size(), 50u);
  EXPECT_EQ(show(q.front()), "Read:10");
  EXPECT_EQ(show(q.back()), "Ran:59");
}

TEST(NarratorQueue, TwoHundredthPostIsTheNoticeAndNothingFollows) {
  auto n = narrator(discard());
  for (int i = 0; i < 199; ++i) {
    n.add(tool(i % 2 ? "Ran" : "Read", std::to_string(i)));
    auto a = n.next();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(show(*a), std::string(i % 2 ? "Ran:" : "Read:") + std::to_string(i));
  }
  EXPECT_FALSE(n.next());  // empty queue
  n.add(thought("the 200th"));
  n.add(tool("Read", "x"));
  auto last = n.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(show(*last), "thought:More steps were taken than are shown here.");
  EXPECT_FALSE(last->ephemeral);
  EXPECT_EQ(n.posted(), 200);
  n.add(tool("Ran", "late"));
  EXPECT_TRUE(n.queued().empty());
  EXPECT_FALSE(n.next());
}

TEST(NarratorQueue, StepDescribesAndQueues) {
  auto n = narrator(discard());
  n.step("Read", R"({"file_path":"/ws/vel-12/a.ts"})", "");
  n.step("TodoWrite", R"({"todos":[]})", "");
  n.step("StructuredOutput", R"({"outcome":"built"})", "");
  n.step("Read", R"({"file_path":"/ws/vel-12/b.ts"})", "");
  n.step("Bash", R"({"command":"git push origin vel-12-add-login\ngit status"})", "");
  n.step("", "", "  Thinking about\nthe plan.\n\nDetails follow.");
  n.step("", "", "Changed my mind.");
  EXPECT_EQ(shown(n.queued()), (std::vector<std::string>{"Read:a.ts, b.ts", "Ran:git push origin ***",
                                                         "thought:Changed my mind."}));
}

// ---- The task

TEST(NarratorTask, PostsNoTwoWithinTheInterval) {
  Recorder rec;
  constexpr auto kInterval = 25ms;
  auto n = narrator(rec.func(), kInterval);
  auto stop = n.start(Context::background());
  for (int i = 0; i < 6; ++i) n.add(tool(i % 2 ? "Ran" : "Read", std::to_string(i)));
  ASSERT_TRUE(rec.waitFor(6));
  stop();
  EXPECT_EQ(rec.posts(), (std::vector<std::string>{"Read:0", "Ran:1", "Read:2", "Ran:3", "Read:4", "Ran:5"}));
  auto t = rec.times();
  for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], kInterval) << i;
}

TEST(NarratorTask, WakesWhenSomethingIsQueued) {
  Recorder rec;
  auto n = narrator(rec.func(), 1ms);
  auto stop = n.start(Context::background());
  for (int i = 0; i < 3; ++i) {
    n.add(thought("t" + std::to_string(i)));
    ASSERT_TRUE(rec.waitFor(static_cast<size_t>(i + 1))) << i;
  }
  stop();
  EXPECT_EQ(rec.posts(), (std::vector<std::string>{"thought:t0", "thought:t1", "thought:t2"}));
}

TEST(NarratorTask, StopDrainsAtMostFive) {
  Recorder rec;
  auto n = narrator(rec.func(), 1h);
  for (int i = 0; i < 20; ++i) n.add(tool(i % 2 ? "Ran" : "Read", std::to_string(i)));
  auto stop = n.start(Context::background());
  ASSERT_TRUE(rec.waitFor(1));
  stop();  // waits for the drain
  EXPECT_EQ(rec.posts().size(), 6u);
  EXPECT_EQ(rec.posts().back(), "Ran:5");
  EXPECT_EQ(n.queued().size(), 14u);
  stop();  // a second call is harmless
  n.add(tool("Edited", "late"));
  EXPECT_EQ(rec.posts().size(), 6u);
}

TEST(NarratorTask, StopDrainEndsEarlyWhenEmpty) {
  Recorder rec;
  auto n = narrator(rec.func(), 1h);
  n.add(tool("Read", "a"));
  n.add(tool("Ran", "b"));
  auto stop = n.start(Context::background());
  ASSERT_TRUE(rec.waitFor(1));
  stop();
  EXPECT_EQ(rec.posts(), (std::vector<std::string>{"Read:a", "Ran:b"}));
}

TEST(NarratorTask, CancelledContextEndsAtOnceWithoutDrain) {
  Recorder rec;
  auto n = narrator(rec.func(), 1h);
  for (int i = 0; i < 20; ++i) n.add(tool(i % 2 ? "Ran" : "Read", std::to_string(i)));
  auto [ctx, cancel] = withCancel(Context::background());
  auto stop = n.start(ctx);
  ASSERT_TRUE(rec.waitFor(1));
  cancel();
  stop();
  EXPECT_EQ(rec.posts().size(), 1u);
}

TEST(NarratorTask, AlreadyCancelledContextPostsNothing) {
  Recorder rec;
  auto n = narrator(rec.func(), 1ms);
  n.add(tool("Read", "a"));
  n.add(tool("Ran", "b"));
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto stop = n.start(ctx);
  stop();
  EXPECT_TRUE(rec.posts().empty());
}

TEST(NarratorTask, CancelWhilePostingEndsWithoutLoggingTheFailure) {
  kep::testing::LogCapture logs;
  Recorder rec;
  rec.block(true);  // the post returns only when its context ends
  rec.failAll();
  auto n = narrator(rec.func(), 1h);
  n.add(tool("Read", "a"));
  n.add(tool("Ran", "b"));
  auto [ctx, cancel] = withCancel(Context::background());
  auto stop = n.start(ctx);
  ASSERT_TRUE(rec.waitFor(1));
  cancel();
  stop();
  EXPECT_EQ(rec.posts().size(), 1u);
  EXPECT_FALSE(logs.contains("posting steps"));
}

TEST(NarratorTask, ReaderNeverWaitsOnAPost) {
  Recorder rec;
  rec.block(true);
  auto n = narrator(rec.func(), 1ms);
  auto stop = n.start(Context::background());
  n.step("Read", R"({"file_path":"/ws/vel-12/first.ts"})", "");
  ASSERT_TRUE(rec.waitFor(1));  // the task is now stuck in Linear
  auto reader = std::async(std::launch::async, [&n] {
    for (int i = 0; i < 500; ++i) {
      n.step(i % 2 ? "Bash" : "Read", R"({"file_path":"/ws/vel-12/f.ts","command":"make"})", "");
      n.step("", "", "thinking " + std::to_string(i));
    }
  });
  bool finished = reader.wait_for(10s) == std::future_status::ready;
  size_t queued = n.queued().size();
  size_t posted = rec.posts().size();
  rec.block(false);
  stop();
  ASSERT_TRUE(finished) << "step waited on a blocked post";
  EXPECT_EQ(queued, 50u);  // full, the oldest dropped
  EXPECT_EQ(posted, 1u);   // still the blocked one
  EXPECT_GE(rec.posts().size(), 6u);  // once released: at least the drain
}

TEST(NarratorTask, LogsTheFirstFailureOnly) {
  kep::testing::LogCapture logs;
  Recorder rec;
  rec.failAll();
  auto n = Narrator("VEL-12", "/ws", {}, rec.func(), 1ms);
  auto stop = n.start(Context::background());
  for (int i = 0; i < 3; ++i) {
    n.add(thought("t" + std::to_string(i)));
    ASSERT_TRUE(rec.waitFor(static_cast<size_t>(i + 1)));
  }
  stop();
  size_t failures = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("posting steps") != std::string::npos) {
      ++failures;
      EXPECT_EQ(line, "[linear] VEL-12: posting steps to the agent session: 502 Bad Gateway");
    }
  }
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(rec.posts().size(), 3u);  // later steps are still posted
}

TEST(NarratorTask, DestroyedWithoutStartOrStop) {
  Recorder rec;
  {
    auto idle = narrator(rec.func());
    idle.add(tool("Read", "a"));
  }
  {
    auto running = narrator(rec.func(), 1h);
    running.add(tool("Read", "a"));
    running.start(Context::background());
    ASSERT_TRUE(rec.waitFor(1));
  }  // the destructor stops and joins the task
  EXPECT_EQ(rec.posts(), std::vector<std::string>{"Read:a"});
}

}  // namespace
}  // namespace kep::orchestrator
