// What a child leaves behind outside its process group (a `setsid` daemon): found by the mark
// its environment passed on, ended when the child exits, by a shutdown or by a later process,
// and, with this process as the subreaper, adopted and reaped here.

#include <unistd.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/shell/shell.h"
#include "proc_util.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace std::chrono_literals;

namespace kep::shell {
namespace {

using kep::testing::TempDir;

// A sleeper in a session of its own, holding none of the child's pipes: its pid is printed.
constexpr const char* kDetached = "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!";
// One that stays in the child's process group but outlives it.
constexpr const char* kLingering = "sleep 300 </dev/null >/dev/null 2>&1 & echo $!";

std::vector<pid_t> pidsOf(const std::vector<std::string>& lines) {
  std::vector<pid_t> pids;
  for (const auto& l : lines) {
    if (auto pid = text::parseInt(l); pid && *pid > 1) pids.push_back(static_cast<pid_t>(*pid));
  }
  return pids;
}

// Ends what a test left running, whatever happened to it.
struct Reaper {
  std::vector<pid_t> pids;
  ~Reaper() {
    for (pid_t pid : pids) {
      if (kep::testing::alive(pid)) ::kill(pid, SIGKILL);
    }
  }
};

std::vector<std::string> ownEnvWith(const std::string& entry) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(entry);
  return env;
}

struct Streamed {
  StreamResult result;
  std::vector<std::string> lines;
};

Streamed streamMarked(const std::string& script, const std::string& mark, Duration grace = 5s) {
  Streamed s;
  StreamOptions opts;
  opts.mark = mark;
  opts.grace = grace;
  opts.on_line = [&](std::string_view line) { s.lines.emplace_back(line); };
  s.result = Stream(Context::background(), "sh", {"-c", script}, opts);
  return s;
}

TEST(Descendants, WhatAMarkedChildLeavesBehindEndsWithIt) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string mark;
    bool ended;
  } cases[] = {
      {"marked", "KEP_SHELL_TEST_MARK=" + (tmp / "logs/run-1"), true},
      // Without a mark they outlive the child, as any stray does: the control case.
      {"unmarked", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = streamMarked(std::string(kDetached) + "; " + kLingering, c.mark);
    Reaper reaper{pidsOf(s.lines)};
    ASSERT_EQ(reaper.pids.size(), 2u);
    EXPECT_FALSE(s.result.error);
    EXPECT_EQ(s.result.descendants_ended, c.ended ? 2u : 0u);
    for (pid_t pid : reaper.pids) {
      if (c.ended) {
        EXPECT_TRUE(kep::testing::waitDead(pid)) << pid;
      } else {
        EXPECT_TRUE(kep::testing::alive(pid)) << pid;
      }
    }
  }
}

TEST(Descendants, OneIgnoringSigtermIsKilledAfterTheGrace) {
  TempDir tmp;
  // The child waits until the trap is set, so the SIGTERM cannot come before it.
  const std::string trapped = tmp / "trapped";
  auto s = streamMarked("setsid sh -c 'trap \"\" TERM; touch " + trapped +
                            "; while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 & echo $!; "
                            "i=0; while [ ! -e " + trapped + " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done",
                        "KEP_SHELL_TEST_MARK=" + (tmp / "run"), 200ms);
  Reaper reaper{pidsOf(s.lines)};
  ASSERT_EQ(reaper.pids.size(), 1u);
  // Its own short-lived children (the sleeps) carry the mark as well, and are counted.
  EXPECT_GE(s.result.descendants_ended, 1u);
  EXPECT_TRUE(kep::testing::waitDead(reaper.pids[0]));
  EXPECT_TRUE(fs::exists(trapped));
}

TEST(Descendants, EndMarkedByPrefixLeavesOtherMarksAlone) {
  TempDir tmp;
  const std::string ours = "KEP_SHELL_TEST_MARK=" + (tmp / "state/logs/") + "vel-1-developer-1";
  const std::string other = "KEP_SHELL_TEST_MARK=" + (tmp / "state/logs-other/") + "vel-2-developer-2";
  Reaper reaper;
  for (const auto& mark : {ours, other}) {
    Options opts;
    opts.env = ownEnvWith(mark);
    auto r = shell::Run(Context::background(), "sh", {"-c", kDetached}, opts);
    ASSERT_TRUE(r.ok()) << r.error->message();
    auto pid = text::parseInt(text::trim(r.out));
    ASSERT_TRUE(pid);
    reaper.pids.push_back(static_cast<pid_t>(*pid));
  }
  EXPECT_EQ(EndMarked("no entry without an equals sign", true, 1s), 0u);
  EXPECT_EQ(EndMarked("KEP_SHELL_TEST_MARK=" + (tmp / "state/logs/"), true, 2s), 1u);
  EXPECT_TRUE(kep::testing::waitDead(reaper.pids[0]));
  EXPECT_TRUE(kep::testing::alive(reaper.pids[1]));
  // An exact mark names one run only.
  EXPECT_EQ(EndMarked("KEP_SHELL_TEST_MARK=" + (tmp / "state/logs-other/"), false, 1s), 0u);
  EXPECT_EQ(EndMarked(other, false, 2s), 1u);
  EXPECT_TRUE(kep::testing::waitDead(reaper.pids[1]));
}

TEST(Descendants, AShutdownEndsWhatRunningChildrenLeftTheirGroupFor) {
  TempDir tmp;
  std::mutex mu;
  std::vector<std::string> lines;
  bool ready = false;
  StreamResult result;
  std::thread runner([&] {
    StreamOptions opts;
    opts.mark = "KEP_SHELL_TEST_MARK=" + (tmp / "run");
    opts.grace = 5s;
    opts.on_line = [&](std::string_view line) {
      std::lock_guard lock(mu);
      if (line == "ready") ready = true;
      lines.emplace_back(line);
    };
    result = Stream(Context::background(), "sh", {"-c", std::string(kDetached) + "; echo ready; exec sleep 300"}, opts);
  });
  for (int i = 0; i < 1000; ++i) {  // at most ten seconds
    {
      std::lock_guard lock(mu);
      if (ready) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(ready);
    pids = pidsOf(lines);
  }
  Reaper reaper{pids};
  ASSERT_EQ(pids.size(), 1u);
  TerminateAll(2s);
  runner.join();
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_TRUE(kep::testing::waitDead(pids[0]));
}

TEST(Descendants, AsSubreaperOrphansBecomeOursAndAreReaped) {
  ASSERT_TRUE(BecomeSubreaper().has_value());
  TempDir tmp;
  // An orphan of a marked child: ended and reaped here, so not even a zombie is left.
  auto s = streamMarked(kDetached, "KEP_SHELL_TEST_MARK=" + (tmp / "run"));
  Reaper reaper{pidsOf(s.lines)};
  ASSERT_EQ(reaper.pids.size(), 1u);
  EXPECT_TRUE(kep::testing::waitReaped(reaper.pids[0]));

  // An unmarked orphan (a hook's daemon) is left to run, as ours; once it ends, it is reaped
  // when the next child of ours ends.
  auto r = shell::Run(Context::background(), "sh", {"-c", "setsid sleep 0.3 </dev/null >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(r.ok());
  auto pid = text::parseInt(text::trim(r.out));
  ASSERT_TRUE(pid);
  reaper.pids.push_back(static_cast<pid_t>(*pid));
  EXPECT_EQ(kep::testing::parentOf(static_cast<pid_t>(*pid)), ::getpid());
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {  // at most about ten seconds
    ASSERT_TRUE(shell::Run(Context::background(), "true", {}).ok());
    reaped = kep::testing::procState(static_cast<pid_t>(*pid)) == 0;
    if (!reaped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reaped);
}

}  // namespace
}  // namespace kep::shell
