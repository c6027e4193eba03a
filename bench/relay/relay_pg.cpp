// The relay's store on PostgreSQL, on a throwaway cluster (as the tests make one): appending
// events (each machine's stream its own, or every writer on one machine, whose appends queue
// behind each other), reading a poll's answer, and the time from an append on one instance to
// the wake-up of a listener on another (LISTEN/NOTIFY), and a delegation's writes. Run:
// build/bench/relay/bench_relay_pg; with KEP_TEST_PG_DURABLE=1 the cluster syncs its commits to
// disk as a real server does (fsync, synchronous_commit).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "pg_cluster.h"
#include "relay/store/store.h"

namespace {

using namespace kep::relayd;
using store::Id;
using Clock = std::chrono::steady_clock;

// Two relays' stores on one database, an organization and its machines.
struct World {
  std::string failure;
  std::unique_ptr<store::Store> a, b;
  Id org = 0;
  std::vector<Id> machines;
  Id stream = 0;  // a machine with a long stream, for polls
  Id first = 0;   // its first event
};

World& world() {
  static World made = [] {
    World w;
    std::string why;
    testing::PgCluster* cluster = testing::PgCluster::get(&why);
    if (cluster == nullptr) {
      w.failure = why;
      return w;
    }
    const std::string url = cluster->newDatabase(&why);
    auto a = store::openPostgres(url);
    auto b = store::openPostgres(url);
    if (url.empty() || !a || !b) {
      w.failure = url.empty() ? why : (!a ? a.error() : b.error()).message();
      return w;
    }
    w.a = std::move(*a);
    w.b = std::move(*b);
    w.org = w.a->upsertOrganization("o-bench", "Bench", "bench", 1)->id;
    const Id person = w.a->upsertPerson(w.org, "u-bench", "Bench", "bench@bench.test", "", 1)->id;
    for (int i = 0; i < 65; ++i) {
      w.machines.push_back(*w.a->createMachine(w.org, person, "hash-" + std::to_string(i), 1));
    }
    w.stream = w.machines.back();
    w.machines.pop_back();
    const std::string body(300, 'x');  // about an event's size
    for (int i = 0; i < 2000; ++i) {
      auto id = w.a->appendEvent(w.org, w.stream, "delegated", body, i);
      if (i == 0 && id) w.first = *id;
    }
    return w;
  }();
  return made;
}

// range(0): 0 = each writer its own machine, 1 = every writer on one machine.
void BM_AppendEvent(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  store::Store& st = state.thread_index() % 2 == 0 ? *w.a : *w.b;
  const Id m = state.range(0) == 0 ? w.machines[static_cast<std::size_t>(state.thread_index()) % w.machines.size()]
                                   : w.machines[0];
  const std::string body(300, 'x');
  for (auto _ : state) {
    auto id = st.appendEvent(w.org, m, "merged", body, 1);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEvent)->ArgName("one_machine")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// A delegation's writes: the machine's choice among the repository's 64, the claim of a new ref
// and the event with its delivery's outcome. range(0): 1 = the store's one call with the event,
// 0 = the claim, then the event on its own.
void BM_Delegation(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  store::Store& st = *w.a;
  static std::once_flag ready;
  std::call_once(ready, [&] {
    for (Id m : w.machines) {
      (void)st.hello(m, "box-" + std::to_string(m), "acme/app", "1", "VEL", 1);
      (void)st.touchMachine(m, store::Millis{1} << 40, true, 0);
    }
  });
  const bool together = state.range(0) == 1;
  const std::string body(300, 'x');
  static std::atomic<long> next{0};
  for (auto _ : state) {
    const std::string n = std::to_string(++next);
    const store::Millis now = (store::Millis{1} << 40) + static_cast<store::Millis>(next.load());
    const store::WorkEvent ev{"delegated", body, now, "linear:b-" + n, "delegated VEL-" + n + " to ", " (acme/app)",
                              "a machine"};
    auto got = st.claimForWork(w.org, "acme/app", 0, "VEL-" + n, now, 0, together ? &ev : nullptr);
    if (got && !together && got->machine) {
      auto id = st.appendEvent(w.org, got->machine->id, ev.kind, ev.body, ev.at, ev.delivery,
                               ev.outcome_before + got->machine->name + ev.outcome_after);
      if (!id) got = std::unexpected(id.error());
    }
    if (!got || !got->machine) {
      state.SkipWithError(got ? "no machine chosen" : got.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Delegation)->ArgName("together")->Arg(0)->Arg(1)->UseRealTime();

// range(0): events answered (100: a cursor far behind, 0: a poll that finds nothing new).
void BM_PollAnswer(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  store::Store& st = state.thread_index() % 2 == 0 ? *w.a : *w.b;
  const Id after = state.range(0) == 0 ? std::numeric_limits<Id>::max() - 1 : w.first + 500;
  std::size_t n = 0;
  for (auto _ : state) {
    auto rows = st.eventsAfter(w.stream, after, 100);
    if (!rows) {
      state.SkipWithError(rows.error().message().c_str());
      break;
    }
    n += rows->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["polls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PollAnswer)->ArgName("events")->Arg(100)->Arg(0)->Threads(1)->Threads(4)->UseRealTime();

// An event appended through one instance until another instance's listener hears of it.
void BM_WakeAcrossInstances(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) {
    state.SkipWithError(w.failure.c_str());
    return;
  }
  const Id m = w.machines[1];
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t heard = 0;
  auto sub = w.b->notifier().subscribe([&](std::int64_t machine) {
    if (machine != m) return;
    {
      std::lock_guard lock(mu);
      ++heard;
    }
    cv.notify_all();
  });
  std::vector<double> ms;
  for (auto _ : state) {
    std::uint64_t before = 0;
    {
      std::lock_guard lock(mu);
      before = heard;
    }
    const auto t0 = Clock::now();
    if (!w.a->appendEvent(w.org, m, "merged", "{}", 1)) {
      state.SkipWithError("append failed");
      break;
    }
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard > before; })) {
      state.SkipWithError("no wake-up within 10 s");
      break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  w.b->notifier().unsubscribe(sub);
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_WakeAcrossInstances)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
