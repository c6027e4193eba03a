#pragma once

// The POSIX layer beneath Run and Stream: spawning a child in its own process group and
// supervising it until it exits. Internal to the shell module.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/context.h"
#include "kep/base/error.h"

namespace kep::shell::detail {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A close-on-exec pipe; the error reads like "pipe: too many open files".
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> makePipe();

// Opens path for the child's standard stream (close-on-exec; the spawn dup2s it).
Result<Fd> openForChild(const std::string& path, int flags, mode_t mode);

struct SpawnSpec {
  const std::string& program;
  const std::vector<std::string>& args;
  const std::string& dir;             // empty: the current folder
  const std::vector<std::string>& env;  // empty: inherit
  int stdin_fd;                       // the child's ends; dup2'd onto 0, 1, 2
  int stdout_fd;
  int stderr_fd;
};

// Starts the child as the leader of a new process group, with no blocked signals and every
// signal at its default action. The error is the start failure in the words Go's os/exec
// uses ("exec: \"x\": executable file not found in $PATH", "fork/exec /x: permission
// denied", "chdir /x: no such file or directory").
Result<pid_t> spawn(const SpawnSpec& spec);

// NAME=VALUE entries with later duplicates replacing earlier ones, in first-seen order.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

// How the supervision loop treats the child's output and end.
struct Supervision {
  pid_t pid = -1;
  int out_fd = -1;                   // read end of stdout, or -1
  int err_fd = -1;                   // read end of stderr, or -1
  int in_fd = -1;                    // write end of stdin, or -1 (closed by the loop)
  std::string_view in_data;          // written to in_fd
  size_t read_size = 64 * 1024;
  std::function<void(const char*, size_t)> on_out;
  std::function<void(const char*, size_t)> on_err;
  // nullopt: SIGKILL to the group as soon as the context ends; otherwise SIGTERM first
  // and SIGKILL once this much time has passed without the child exiting.
  std::optional<Duration> grace;
};

struct Ending {
  int status = 0;                   // the raw wait status
  std::optional<Error> ctx_err;     // the context's error when it ended before the child
};

// Reads the pipes while the child runs, signals its group when ctx ends, and returns once
// the child has exited and what was buffered in the pipes at that moment is read. The
// child is reaped exactly once, here.
Ending supervise(const Context& ctx, Supervision& s);

// How many children started here are not yet reaped.
size_t liveGroupCount();
// Reaps the children this process adopted as a subreaper (orphaned descendants that have
// exited), never one it started itself: those are reaped by their supervision only.
void reapAdopted();
// Set once this process has become the subreaper of its descendants.
void setSubreaper();
// marks.cpp: the marks of the streams running now, which a shutdown ends with the groups.
void addActiveMark(const std::string& entry);
void removeActiveMark(const std::string& entry);
// Their process groups.
std::set<pid_t> liveGroupSet();
// groups.cpp: called with the new set whenever a child starts or is reaped.
void groupsChanged(const std::set<pid_t>& groups);
// SIGTERM to every live child's process group, up to `grace` for them to be reaped, then
// SIGKILL to the groups still there.
void terminateAllGroups(Duration grace);

// The exit code: the status, or -1 for a death by signal.
int exitCode(int status);
// "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
std::string exitCause(int status);
bool succeeded(int status);

}  // namespace kep::shell::detail
