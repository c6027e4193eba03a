#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "kep/store/store.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kep::store {
namespace {

// Several short-lived writers (separate processes, like `kep run`) and one drainer (like the
// scheduler's tick) on one file: every row comes out exactly once and no call gives up.
TEST(StoreReliability, ConcurrentWritersAndDrainer) {
  constexpr int kWriters = 4;
  constexpr int kRowsEach = 150;
  testing::TempDir dir;
  std::string state = dir / "state";
  {
    auto s = Store::Open(state);  // schema in place; closed again before forking
    ASSERT_TRUE(s) << s.error().message();
  }

  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      for (int i = 0; i < kRowsEach && code == 0; ++i) {
        // Each row from a fresh open, as each `kep` invocation does.
        auto s = Store::Open(state);
        if (!s) {
          std::fprintf(stderr, "writer %d open: %s\n", w, s.error().message().c_str());
          code = 1;
          break;
        }
        if (auto r = s->AddInbox("W" + std::to_string(w), "enqueue", std::to_string(i), "cli"); !r) {
          std::fprintf(stderr, "writer %d row %d: %s\n", w, i, r.error().message().c_str());
          code = 1;
        }
      }
      ::_exit(code);
    }
    pids.push_back(pid);
  }

  auto drainer = Store::Open(state);
  ASSERT_TRUE(drainer) << drainer.error().message();
  std::map<std::pair<std::string, std::string>, int> seen;
  size_t total = 0;
  auto until = std::chrono::steady_clock::now() + 120s;
  int rounds = 0;
  while (total < size_t{kWriters * kRowsEach} && std::chrono::steady_clock::now() < until && rounds < 1000000) {
    ++rounds;
    for (const auto& item : drainer->DrainInbox()) {
      ++seen[{item.Ref, item.Text}];
      ++total;
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed (see its message above)";
  }
  for (const auto& item : drainer->DrainInbox()) {  // anything still left
    ++seen[{item.Ref, item.Text}];
    ++total;
  }

  EXPECT_EQ(total, size_t{kWriters * kRowsEach});
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRowsEach; ++i) {
      EXPECT_EQ((seen[{"W" + std::to_string(w), std::to_string(i)}]), 1) << "writer " << w << " row " << i;
    }
  }
  EXPECT_GT(rounds, 1);  // the drain really ran while writers were writing
}

}  // namespace
}  // namespace kep::store
