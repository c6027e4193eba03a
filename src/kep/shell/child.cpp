#include "kep/shell/child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace kep::shell::detail {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Go's error texts are lower case ("no such file or directory"); strerror's start upper.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Owns the posix_spawn attribute objects for the duration of one spawn.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

pid_t waitExactlyOnce(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Writes to the child's stdin without letting a closed reader raise SIGPIPE in this process:
// the signal is blocked on this thread for the write and, if the write raised it, consumed.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Without a pidfd (old kernels, seccomp filters) the loop polls for the exit without reaping.
bool exitedWithoutReaping(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

const char* goSignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

// Every process group this process started whose leader is not yet reaped. A group leaves
// the set under the lock before it is reaped, so a signal sent under the lock never reaches a
// recycled process id.
struct LiveGroups {
  std::mutex mu;
  std::set<pid_t> groups;
  // The children started here until their supervision has reaped them (a while longer than
  // their group's entry): the adopted-orphan reaper must never take one's exit status.
  std::set<pid_t> owned;
  bool subreaper = false;
};

LiveGroups& liveGroups() {
  static auto* g = new LiveGroups;  // never destroyed: children may outlive static destruction
  return *g;
}

void signalLiveGroups(int sig) {
  auto& g = liveGroups();
  std::lock_guard lock(g.mu);
  for (pid_t pgid : g.groups) ::kill(-pgid, sig);
}

}  // namespace

std::set<pid_t> liveGroupSet() {
  auto& g = liveGroups();
  std::lock_guard lock(g.mu);
  return g.groups;
}

size_t liveGroupCount() {
  auto& g = liveGroups();
  std::lock_guard lock(g.mu);
  return g.groups.size();
}

void terminateAllGroups(Duration grace) {
  signalLiveGroups(SIGTERM);
  auto until = Clock::now() + grace;
  while (liveGroupCount() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  signalLiveGroups(SIGKILL);
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failf("pipe: {}", errnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> openForChild(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return failf("open {}: {}", path, errnoText(errno));
  return Fd(fd);
}

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> index;
  out.reserve(env.size());
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    std::string name = eq == std::string::npos ? kv : kv.substr(0, eq);
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = kv;
    } else {
      index.emplace(std::move(name), out.size());
      out.push_back(kv);
    }
  }
  return out;
}

Result<pid_t> spawn(const SpawnSpec& spec) {
  // posix_spawn cannot tell a missing working folder from a missing program (both ENOENT),
  // so the folder is checked first to name the right culprit.
  if (!spec.dir.empty()) {
    struct stat st{};
    if (::stat(spec.dir.c_str(), &st) != 0) return failf("chdir {}: {}", spec.dir, errnoText(errno));
    if (!S_ISDIR(st.st_mode)) return failf("chdir {}: {}", spec.dir, errnoText(ENOTDIR));
  }

  SpawnAttrs sa;
  int rc = 0;
  const int targets[3] = {0, 1, 2};
  const int sources[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  for (int i = 0; i < 3 && rc == 0; ++i) rc = posix_spawn_file_actions_adddup2(&sa.actions, sources[i], targets[i]);
  if (rc == 0 && !spec.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&sa.actions, spec.dir.c_str());

  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setflags(&sa.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&sa.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&sa.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (rc != 0) return failf("fork/exec {}: {}", spec.program, errnoText(rc));

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (!spec.env.empty()) {
    env_store = dedupEnv(spec.env);
    envp.reserve(env_store.size() + 1);
    for (auto& kv : env_store) envp.push_back(kv.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }

  pid_t pid = -1;
  {
    // Held across the spawn so that the adopted-orphan reaper, which takes the same lock, can
    // never see this child before it is known as ours.
    auto& g = liveGroups();
    std::lock_guard lock(g.mu);
    rc = ::posix_spawnp(&pid, spec.program.c_str(), &sa.actions, &sa.attr, argv.data(), env_ptr);
    if (rc == 0) {
      g.groups.insert(pid);
      g.owned.insert(pid);
      groupsChanged(g.groups);
    }
  }
  if (rc != 0) {
    if (rc == ENOENT && spec.program.find('/') == std::string::npos) {
      return failf("exec: \"{}\": executable file not found in $PATH", spec.program);
    }
    return failf("fork/exec {}: {}", spec.program, errnoText(rc));
  }
  return pid;
}

Ending supervise(const Context& ctx, Supervision& s) {
  Ending ending;
  Fd pidfd(pidfdOpen(s.pid));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The callback only wakes the loop: signals are sent from this thread, before the child
  // is reaped, so a recycled process id can never be hit.
  CancelRegistration reg;
  if (wake) {
    int wake_fd = wake.get();
    reg = ctx.onCancel([wake_fd] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    });
  }

  Fd in(s.in_fd);
  s.in_fd = -1;
  size_t in_off = 0;
  if (in && s.in_data.empty()) in.reset();
  if (in) setNonBlocking(in.get());
  if (s.out_fd >= 0) setNonBlocking(s.out_fd);
  if (s.err_fd >= 0) setNonBlocking(s.err_fd);
  int out_fd = s.out_fd, err_fd = s.err_fd;

  std::unique_ptr<char[]> buf(new char[s.read_size]);
  auto deliver = [&](int fd, const char* data, size_t n) {
    auto& cb = fd == s.out_fd ? s.on_out : s.on_err;
    if (cb) cb(data, n);
  };
  // One read; false at end of file or on a hard error.
  auto readOnce = [&](int fd, size_t limit) -> ssize_t {
    for (;;) {
      ssize_t n = ::read(fd, buf.get(), std::min(limit, s.read_size));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) deliver(fd, buf.get(), static_cast<size_t>(n));
      return n;
    }
  };

  bool cancelled = false;
  // The moment SIGKILL follows the SIGTERM; meaningful while kill_pending.
  Clock::time_point kill_at{};
  bool kill_pending = false;
  bool exited = false;
  auto signalGroup = [&](int sig) { ::kill(-s.pid, sig); };

  while (!exited) {
    pollfd fds[5];
    nfds_t nfds = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (out_fd >= 0) { i_out = static_cast<int>(nfds); fds[nfds++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { i_err = static_cast<int>(nfds); fds[nfds++] = {err_fd, POLLIN, 0}; }
    if (in) { i_in = static_cast<int>(nfds); fds[nfds++] = {in.get(), POLLOUT, 0}; }
    if (pidfd) { i_pid = static_cast<int>(nfds); fds[nfds++] = {pidfd.get(), POLLIN, 0}; }
    if (wake && !cancelled) { i_wake = static_cast<int>(nfds); fds[nfds++] = {wake.get(), POLLIN, 0}; }

    int timeout_ms = -1;
    if (kill_pending) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (!pidfd) timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);
    // Without an eventfd the context is polled.
    if (!wake && !cancelled) timeout_ms = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);

    int r = ::poll(fds, nfds, timeout_ms);
    if (r < 0 && errno != EINTR) break;  // cannot happen with valid descriptors; reap below
    if (r < 0) continue;

    if (!cancelled && ((i_wake >= 0 && (fds[i_wake].revents & POLLIN)) || (!wake && ctx.done()))) {
      cancelled = true;
      ending.ctx_err = ctx.err();
      if (s.grace) {
        signalGroup(SIGTERM);
        kill_at = Clock::now() + *s.grace;
        kill_pending = true;
      } else {
        signalGroup(SIGKILL);
      }
    }
    if (kill_pending && Clock::now() >= kill_at) {
      signalGroup(SIGKILL);
      kill_pending = false;
    }

    for (int idx : {i_out, i_err}) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int fd = fds[idx].fd;
      ssize_t n = readOnce(fd, s.read_size);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        if (fd == out_fd) out_fd = -1;
        else err_fd = -1;
      }
    }

    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      size_t chunk = std::min<size_t>(s.in_data.size() - in_off, 64 * 1024);
      ssize_t n = writeNoSigpipe(in.get(), s.in_data.data() + in_off, chunk);
      if (n > 0) in_off += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_off >= s.in_data.size()) in.reset();
    }

    if (i_pid >= 0) {
      exited = (fds[i_pid].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    } else {
      exited = exitedWithoutReaping(s.pid);
    }
  }

  // The child is gone. Take what is buffered in the pipes now and stop: a grandchild that
  // inherited them may keep them open for hours.
  for (int fd : {out_fd, err_fd}) {
    if (fd < 0) continue;
    int avail = 0;
    if (::ioctl(fd, FIONREAD, &avail) != 0) continue;
    size_t left = static_cast<size_t>(std::max(avail, 0));
    while (left > 0) {
      ssize_t n = readOnce(fd, left);
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
  }
  reg.reset();

  {
    auto& g = liveGroups();
    std::lock_guard lock(g.mu);
    g.groups.erase(s.pid);
    groupsChanged(g.groups);
  }
  int status = 0;
  if (waitExactlyOnce(s.pid, &status) < 0) status = 0;
  ending.status = status;
  {
    auto& g = liveGroups();
    std::lock_guard lock(g.mu);
    g.owned.erase(s.pid);
  }
  reapAdopted();
  return ending;
}

void setSubreaper() {
  auto& g = liveGroups();
  std::lock_guard lock(g.mu);
  g.subreaper = true;
}

void reapAdopted() {
  auto& g = liveGroups();
  std::lock_guard lock(g.mu);
  if (!g.subreaper) return;
  // An orphan is handed to one of this process's threads, so every thread's list is read.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;
  std::vector<pid_t> children;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string list;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      list.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    long pid = 0;
    bool digits = false;
    for (char c : list + " ") {
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        digits = true;
      } else if (digits) {
        children.push_back(static_cast<pid_t>(pid));
        pid = 0;
        digits = false;
      }
    }
  }
  ::closedir(tasks);
  for (pid_t pid : children) {
    if (pid <= 0 || g.owned.contains(pid)) continue;
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
  }
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string exitCause(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = goSignalName(sig);
    std::string s = name ? fmt::format("signal: {}", name) : fmt::format("signal: signal {}", sig);
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return fmt::format("exit status {}", status);
}

}  // namespace kep::shell::detail
