#pragma once

// The state folder's lock: `kep start` holds it for its whole life, so two daemons never share
// one folder (both would dispatch every event, requeue each other's jobs and end each other's
// agents). A flock on <StateDir>/kep.lock, beside the database: the kernel drops it when the
// process dies, kill -9 included, so a stale lock cannot outlive its holder.

#include <optional>
#include <string>
#include <sys/types.h>

#include "kep/base/error.h"

namespace kep::store {

// The lock file's name inside the state folder.
inline constexpr const char* kLockFile = "kep.lock";

class StateLock {
 public:
  // Creates the folder (0700) when missing and takes the lock without waiting; the holder's
  // pid is written into the file for others to name. Fails with "kep start is already running
  // for <dir> (pid N)" when another process holds it.
  static Result<StateLock> Acquire(const std::string& state_dir);
  // The same lock on any file (created 0600, never through a symlink): nullopt when another
  // process holds it. For a program that guards a file of its own rather than a state folder.
  static Result<std::optional<StateLock>> TryPath(const std::string& path);

  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Who holds the state folder's lock: the pid written by the holder (0 when it had not written
// it yet), or nothing when no process holds it. Never takes the lock for longer than the probe.
std::optional<pid_t> LockHolder(const std::string& state_dir);

}  // namespace kep::store
