#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kep/workspace/workspace.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kep::workspace {
namespace {

using kep::testing::LogCapture;
using kep::testing::TempDir;

// A shell that stays alive (its `sleep` is not exec'd) with a chosen argv[0] and a last
// argument naming a path, as a dev server started in a worktree would. Each gets its own
// process group so the test can clean up the sleeps it leaves behind.
class Process {
 public:
  Process(const std::string& argv0, const std::string& path_arg) {
    std::vector<std::string> args = {argv0, "-c", "sleep 1000; true", path_arg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, "/bin/sh", nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Waits (bounded) for the shell to end; returns the signal that ended it, or 0.
  int endingSignal() {
    for (int i = 0; i < 1000; ++i) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  bool running() {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) reaped_ = true;
    return r == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

std::string readCmdline(const std::string& pid) {
  std::string cmdline;
  std::FILE* f = std::fopen(("/proc/" + pid + "/cmdline").c_str(), "rb");
  if (f) {
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    cmdline.assign(buf, n);
  }
  return cmdline;
}

// Has the shell's forked child exec'd its `sleep`? Until then the child carries the shell's
// own command line, folder included, and would be counted as one more stray.
bool sleepStarted(pid_t shell) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    if (std::FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "rb")) {
      char buf[1024];
      stat.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != shell) continue;
    if (readCmdline(pid).rfind("sleep", 0) == 0) return true;
  }
  return false;
}

// A just-spawned shell is listed with its final argv only once it has exec'd, and its
// `sleep` child only once that has exec'd in turn.
void waitUntilListed(pid_t pid, const std::string& part) {
  for (int i = 0; i < 500; ++i) {
    if (readCmdline(std::to_string(pid)).find(part) != std::string::npos && sleepStarted(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(KillStrays, OnlyProcessesOfThisWorktreeAndNeverTheAgent) {
  TempDir tmp;
  Workspace vel1, vel12;
  vel1.Key = "vel-1";
  vel1.Dir = tmp / "worktrees/vel-1";
  vel12.Key = "vel-12";
  vel12.Dir = tmp / "worktrees/vel-12";
  std::filesystem::create_directories(vel1.Dir);
  std::filesystem::create_directories(vel12.Dir);

  Process server1("sh", vel1.Dir + "/server.js");
  Process bare1("sh", vel1.Dir);
  Process agent1("claude", vel1.Dir + "/x");
  Process server12("sh", vel12.Dir + "/server.js");
  for (auto* p : {&server1, &bare1, &agent1, &server12}) ASSERT_GT(p->pid(), 0);
  waitUntilListed(server1.pid(), vel1.Dir);
  waitUntilListed(bare1.pid(), vel1.Dir);
  waitUntilListed(agent1.pid(), vel1.Dir);
  waitUntilListed(server12.pid(), vel12.Dir);

  LogCapture logs;
  EXPECT_EQ(KillStrays(vel1), 2);
  EXPECT_EQ(server1.endingSignal(), SIGTERM);
  EXPECT_EQ(bare1.endingSignal(), SIGTERM);
  EXPECT_TRUE(agent1.running());
  EXPECT_TRUE(server12.running()) << "vel-1 must not reach into vel-12";
  EXPECT_TRUE(logs.contains("[workspace] killed 2 leftover process(es) in vel-1"));

  EXPECT_EQ(KillStrays(vel12), 1);
  EXPECT_EQ(server12.endingSignal(), SIGTERM);
  EXPECT_TRUE(agent1.running());

  // Nothing left to kill: no signal, no log line.
  LogCapture quiet;
  EXPECT_EQ(KillStrays(vel12), 0);
  EXPECT_FALSE(quiet.contains("[workspace] killed"));
  Workspace empty;
  EXPECT_EQ(KillStrays(empty), 0);
}

}  // namespace
}  // namespace kep::workspace
