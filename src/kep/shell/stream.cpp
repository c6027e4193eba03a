#include "kep/shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kep/shell/child.h"
#include "kep/shell/line_splitter.h"

extern char** environ;

namespace kep::shell {

namespace {

constexpr size_t kStreamRead = 1 << 20;  // 1 MiB reads
// How long the marked processes left behind by a child that has exited get after SIGTERM;
// the run's own grace (30 s for an agent) is for the child, which may have work to save.
constexpr Duration kDescendantGrace = std::chrono::seconds(5);

// Appends to the stderr log, whole chunks as they come; a failed write loses that chunk only.
void appendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The child's environment with the mark added (a later duplicate wins, see dedupEnv).
std::vector<std::string> markedEnv(const StreamOptions& opts) {
  std::vector<std::string> env = opts.env;
  if (opts.mark.empty()) return env;
  if (env.empty()) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  env.push_back(opts.mark);
  return env;
}

}  // namespace

StreamResult Stream(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                    const StreamOptions& opts) {
  StreamResult res;
  if (auto e = ctx.err()) {
    res.error = *e;
    return res;
  }
  auto null_in = detail::openForChild("/dev/null", O_RDONLY, 0);
  if (!null_in) {
    res.error = null_in.error();
    return res;
  }
  // A stderr log that cannot be opened must not stop the run: the output is only kept in
  // the result's tail then.
  detail::Fd err_log;
  if (!opts.stderr_path.empty()) {
    if (auto f = detail::openForChild(opts.stderr_path, O_WRONLY | O_APPEND | O_CREAT, 0600)) {
      err_log = std::move(*f);
    }
  }
  // Standard error comes through a pipe so its last words can be told when the run fails.
  auto err_pipe = detail::makePipe();
  if (!err_pipe) {
    res.error = err_pipe.error();
    return res;
  }
  auto out_pipe = detail::makePipe();
  if (!out_pipe) {
    res.error = out_pipe.error();
    return res;
  }
  // A bigger pipe means fewer wake-ups per megabyte of a chatty agent; the default (64 KiB)
  // is kept when the system refuses.
  (void)::fcntl(out_pipe->read.get(), F_SETPIPE_SZ, 1 << 20);

  const std::vector<std::string> env = markedEnv(opts);
  if (!opts.mark.empty()) detail::addActiveMark(opts.mark);
  struct Unmark {
    const std::string& mark;
    ~Unmark() {
      if (!mark.empty()) detail::removeActiveMark(mark);
    }
  } unmark{opts.mark};

  auto pid = detail::spawn({.program = program,
                            .args = args,
                            .dir = opts.dir,
                            .env = env,
                            .stdin_fd = null_in->get(),
                            .stdout_fd = out_pipe->write.get(),
                            .stderr_fd = err_pipe->write.get()});
  null_in->reset();
  err_pipe->write.reset();
  out_pipe->write.reset();
  if (!pid) {
    res.error = pid.error();
    return res;
  }
  res.started = true;

  LineSplitter lines;
  auto emit = [&](std::string_view line) {
    if (opts.on_line) opts.on_line(line);
  };
  std::string& tail = res.stderr_tail;
  detail::Supervision sup;
  sup.pid = *pid;
  sup.out_fd = out_pipe->read.get();
  sup.err_fd = err_pipe->read.get();
  sup.read_size = kStreamRead;
  sup.on_out = [&](const char* d, size_t n) { lines.feed(std::string_view(d, n), emit); };
  sup.on_err = [&](const char* d, size_t n) {
    if (err_log) appendAll(err_log.get(), d, n);
    if (n >= kStderrTailBytes) {
      tail.assign(d + n - kStderrTailBytes, kStderrTailBytes);
      return;
    }
    tail.append(d, n);
    if (tail.size() > kStderrTailBytes) tail.erase(0, tail.size() - kStderrTailBytes);
  };
  sup.grace = opts.grace;
  auto ending = detail::supervise(ctx, sup);
  lines.finish(emit);
  res.cut = ending.ctx_err.has_value();

  res.exit_code = detail::exitCode(ending.status);
  if (!detail::succeeded(ending.status)) {
    Error cause(detail::exitCause(ending.status));
    if (ending.ctx_err && res.exit_code == -1) cause = ending.ctx_err->withMessage(cause.message());
    res.error = cause;
  }
  if (!opts.mark.empty()) res.descendants_ended = EndMarked(opts.mark, false, std::min(opts.grace, kDescendantGrace));
  return res;
}

}  // namespace kep::shell
