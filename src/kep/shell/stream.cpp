#include "kep/shell/shell.h"

#include <fcntl.h>

#include <utility>

#include "kep/shell/child.h"
#include "kep/shell/line_splitter.h"

namespace kep::shell {

namespace {
constexpr size_t kStreamRead = 1 << 20;  // 1 MiB reads
}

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
  // A stderr log that cannot be opened must not stop the run: the output goes nowhere then.
  detail::Fd err_fd;
  if (!opts.stderr_path.empty()) {
    if (auto f = detail::openForChild(opts.stderr_path, O_WRONLY | O_APPEND | O_CREAT, 0600)) {
      err_fd = std::move(*f);
    }
  }
  if (!err_fd) {
    auto null_err = detail::openForChild("/dev/null", O_WRONLY, 0);
    if (!null_err) {
      res.error = null_err.error();
      return res;
    }
    err_fd = std::move(*null_err);
  }
  auto out_pipe = detail::makePipe();
  if (!out_pipe) {
    res.error = out_pipe.error();
    return res;
  }
  // A bigger pipe means fewer wake-ups per megabyte of a chatty agent; the default (64 KiB)
  // is kept when the system refuses.
  (void)::fcntl(out_pipe->read.get(), F_SETPIPE_SZ, 1 << 20);

  auto pid = detail::spawn({.program = program,
                            .args = args,
                            .dir = opts.dir,
                            .env = opts.env,
                            .stdin_fd = null_in->get(),
                            .stdout_fd = out_pipe->write.get(),
                            .stderr_fd = err_fd.get()});
  null_in->reset();
  err_fd.reset();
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
  detail::Supervision sup;
  sup.pid = *pid;
  sup.out_fd = out_pipe->read.get();
  sup.read_size = kStreamRead;
  sup.on_out = [&](const char* d, size_t n) { lines.feed(std::string_view(d, n), emit); };
  sup.grace = opts.grace;
  auto ending = detail::supervise(ctx, sup);
  lines.finish(emit);

  res.exit_code = detail::exitCode(ending.status);
  if (!detail::succeeded(ending.status)) {
    Error cause(detail::exitCause(ending.status));
    if (ending.ctx_err && res.exit_code == -1) cause = ending.ctx_err->withMessage(cause.message());
    res.error = cause;
  }
  return res;
}

}  // namespace kep::shell
