#include "kep/store/state_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "kep/base/fs.h"
#include "kep/base/text.h"

namespace kep::store {

namespace {

std::string lockPath(const std::string& state_dir) { return fs::join(state_dir, kLockFile); }

// The pid the holder wrote, 0 when the file is empty or unreadable (a holder that has just
// taken the lock may not have written it yet).
pid_t readPid(int fd) {
  char buf[32] = {};
  ssize_t n;
  do {
    n = pread(fd, buf, sizeof buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  auto pid = text::parseInt(text::trim(std::string_view(buf, static_cast<size_t>(n))));
  return pid && *pid > 0 ? static_cast<pid_t>(*pid) : 0;
}

int lockNoWait(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<std::optional<StateLock>> StateLock::TryPath(const std::string& path) {
  // Close-on-exec: a child must not carry the lock on after its holder is gone.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failf("opening {}: {}", path, std::strerror(errno));
  if (lockNoWait(fd, LOCK_EX) < 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return std::optional<StateLock>{};
    return failf("locking {}: {}", path, std::strerror(err));
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) < 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    close(fd);
    return failf("writing {}: {}", path, std::strerror(err));
  }
  return std::optional<StateLock>(StateLock(fd));
}

Result<StateLock> StateLock::Acquire(const std::string& state_dir) {
  if (auto made = fs::mkdirAll(state_dir, 0700); !made) return fail(made.error());
  auto taken = TryPath(lockPath(state_dir));
  if (!taken) return fail(taken.error());
  if (*taken) return std::move(**taken);
  if (auto holder = LockHolder(state_dir); holder && *holder > 0) {
    return failf("kep start is already running for {} (pid {})", state_dir, *holder);
  }
  return failf("kep start is already running for {}", state_dir);
}

StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  // The pid stays in the file: readers only trust it while the lock is held.
  if (fd_ >= 0) close(fd_);
}

std::optional<pid_t> LockHolder(const std::string& state_dir) {
  int fd = open(lockPath(state_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;  // never locked here
  std::optional<pid_t> holder;
  if (lockNoWait(fd, LOCK_SH) < 0) {
    if (errno == EWOULDBLOCK) holder = readPid(fd);
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return holder;
}

}  // namespace kep::store
