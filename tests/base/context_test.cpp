#include "kep/base/context.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kep {
namespace {

// Waits for a context that must end; bounded so a broken context fails instead of hanging.
void expectEnds(const Context& ctx) {
  for (int i = 0; i < 1000 && !ctx.done(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ctx.done());
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_TRUE(bg.sleepFor(1ms));
}

TEST(Context, CancelEndsWithCanceled) {
  auto [ctx, cancel] = withCancel(Context::background());
  EXPECT_FALSE(ctx.done());
  cancel();
  cancel();  // a second call changes nothing
  ASSERT_TRUE(ctx.done());
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->message(), "context canceled");
  EXPECT_TRUE(is(*ctx.err(), ErrCanceled));
  EXPECT_FALSE(is(*ctx.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(ctx.sleepFor(10s));  // returns at once
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  ASSERT_TRUE(ctx.deadline());
  expectEnds(ctx);
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
  cancel();  // after the deadline: the reason stays
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
}

// The timer thread waits for the earliest deadline only: one set later but due sooner, or due
// after one that ended early, must still fire on time; one that ended keeps its reason.
TEST(Context, DeadlinesFireWhateverOrderTheyAreSetAndEndedIn) {
  auto [slow, cancel_slow] = withTimeout(Context::background(), 30s);
  auto [early, cancel_early] = withTimeout(Context::background(), 40ms);
  auto [sooner, cancel_sooner] = withTimeout(Context::background(), 20ms);  // set last, due first
  auto [later, cancel_later] = withTimeout(Context::background(), 80ms);
  {
    auto [gone, cancel_gone] = withTimeout(Context::background(), 15ms);  // due first
    std::this_thread::sleep_for(5ms);  // the timer thread now waits for it
  }  // dropped unfired, while it is waited for
  cancel_early();  // ends before its deadline
  expectEnds(sooner);
  expectEnds(later);
  EXPECT_TRUE(is(*sooner.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(is(*later.err(), ErrDeadlineExceeded));
  EXPECT_TRUE(is(*early.err(), ErrCanceled));
  EXPECT_FALSE(slow.done());
  cancel_slow();
  cancel_sooner();
  cancel_later();
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.remaining(), Duration::zero());
}

TEST(Context, SleepForReturnsEarlyWhenCanceledFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ctx.sleepFor(60s));
  t.join();
  EXPECT_TRUE(ctx.done());
}

TEST(Context, ChildInheritsParentCancelButNotTheOtherWay) {
  auto [parent, cancel_parent] = withCancel(Context::background());
  auto [child, cancel_child] = withCancel(parent);
  auto [grandchild, cancel_grandchild] = withTimeout(child, 60s);
  auto [sibling, cancel_sibling] = withCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(*grandchild.err(), ErrCanceled));
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  cancel_parent();
  EXPECT_TRUE(sibling.done());
  EXPECT_EQ(sibling.err()->message(), "context canceled");
}

TEST(Context, ChildOfCanceledParentIsDoneAtOnce) {
  auto [parent, cancel] = withCancel(Context::background());
  cancel();
  auto [child, cancel_child] = withCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(*child.err(), ErrCanceled));
}

TEST(Context, ChildGetsParentsDeadlineAndReason) {
  auto [parent, cancel] = withTimeout(Context::background(), 30ms);
  auto [child, cancel_child] = withTimeout(parent, 60s);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());  // the earlier one wins
  expectEnds(child);
  EXPECT_TRUE(is(*child.err(), ErrDeadlineExceeded));

  auto [early, cancel_early] = withTimeout(Context::background(), 60s);
  auto [late_child, cancel_late] = withTimeout(early, 1s);
  EXPECT_LT(*late_child.deadline(), *early.deadline());
}

TEST(Context, CancelCallbacksRunOnceAndCanBeDropped) {
  auto [ctx, cancel] = withCancel(Context::background());
  int kept = 0, dropped = 0;
  auto reg_kept = ctx.onCancel([&] { ++kept; });
  {
    auto reg_dropped = ctx.onCancel([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto reg_late = ctx.onCancel([&] { ++late; });  // already done: runs right here
  EXPECT_EQ(late, 1);
}

TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::promise<void> started;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<CancelRegistration>(ctx.onCancel([&] {
    started.set_value();
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  started.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    release = true;
  });
  reg.reset();  // must not return while the callback is still running
  EXPECT_TRUE(finished);
  canceller.join();
  releaser.join();
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = withCancel(Context::background());
  CancelRegistration reg;
  bool ran = false;
  reg = ctx.onCancel([&] {
    ran = true;
    reg.reset();  // same thread: no waiting on itself
  });
  cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kep
