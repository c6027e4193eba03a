#include "kep/store/state_lock.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kep::store {
namespace {

// A child process that takes the lock, reports through a pipe and then waits to be killed:
// the holder is another process, as a running `kep start` would be.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& dir) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      auto lock = StateLock::Acquire(dir);
      char ok = lock ? '1' : '0';
      (void)!write(fds[1], &ok, 1);
      pause();
      _exit(0);
    }
    close(fds[1]);
    char ok = 0;
    EXPECT_EQ(read(fds[0], &ok, 1), 1);
    close(fds[0]);
    EXPECT_EQ(ok, '1');
  }
  ~OtherHolder() { kill9(); }
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(StateLock, ASecondHolderIsRefusedWithTheFirstOnesPid) {
  testing::TempDir dir;
  const std::string state = dir / "state";
  OtherHolder other(state);
  auto second = StateLock::Acquire(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "kep start is already running for " + state + " (pid " + std::to_string(other.pid()) + ")");
  EXPECT_EQ(LockHolder(state), std::optional<pid_t>(other.pid()));
}

TEST(StateLock, KillNineOfTheHolderFreesTheFolder) {
  testing::TempDir dir;
  const std::string state = dir / "state";
  OtherHolder other(state);
  other.kill9();
  EXPECT_EQ(LockHolder(state), std::nullopt);
  auto lock = StateLock::Acquire(state);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(LockHolder(state), std::optional<pid_t>(getpid()));
}

TEST(StateLock, ReleasedWhenTheHolderGoesAndAbsentBeforeAnyStart) {
  testing::TempDir dir;
  const std::string state = dir / "state";
  EXPECT_EQ(LockHolder(state), std::nullopt);  // no folder, no file
  {
    auto lock = StateLock::Acquire(state);
    ASSERT_TRUE(lock) << lock.error().message();
    // The probe must not take or break the hold.
    EXPECT_EQ(LockHolder(state), std::optional<pid_t>(getpid()));
    EXPECT_EQ(LockHolder(state), std::optional<pid_t>(getpid()));
  }
  EXPECT_EQ(LockHolder(state), std::nullopt);
  EXPECT_TRUE(StateLock::Acquire(state));
}

}  // namespace
}  // namespace kep::store
