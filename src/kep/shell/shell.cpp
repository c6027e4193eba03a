#include "kep/shell/shell.h"

#include <fcntl.h>

#include <utility>

#include "kep/base/text.h"
#include "kep/shell/child.h"

namespace kep::shell {

namespace {

constexpr size_t kStderrTail = 2000;

std::string stderrTail(std::string_view err) {
  auto t = text::trim(err);
  if (t.size() > kStderrTail) t = t.substr(t.size() - kStderrTail);
  return std::string(t);
}

// "<program> <args>: <cause>: <stderr>", keeping the identity of a context error as cause.
Error runError(const std::string& program, const std::vector<std::string>& args, const Error& cause,
               std::string_view err) {
  return cause.withMessage(
      fmt::format("{} {}: {}: {}", program, text::join(args, " "), cause.message(), stderrTail(err)));
}

}  // namespace

Output Run(const Context& parent, const std::string& program, const std::vector<std::string>& args,
           const Options& opts) {
  Output res;
  Context ctx = parent;
  CancelFunc release;
  if (opts.timeout > Duration::zero()) std::tie(ctx, release) = withTimeout(parent, opts.timeout);
  struct Release {
    CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } release_on_exit{release};

  auto startFailure = [&](const Error& cause) {
    res.error = runError(program, args, cause, res.err);
    return res;
  };
  if (auto e = ctx.err()) return startFailure(*e);

  auto out_pipe = detail::makePipe();
  if (!out_pipe) return startFailure(out_pipe.error());
  auto err_pipe = detail::makePipe();
  if (!err_pipe) return startFailure(err_pipe.error());
  detail::Fd in_read, in_write;
  if (opts.stdin_text.empty()) {
    auto null = detail::openForChild("/dev/null", O_RDONLY, 0);
    if (!null) return startFailure(null.error());
    in_read = std::move(*null);
  } else {
    auto in_pipe = detail::makePipe();
    if (!in_pipe) return startFailure(in_pipe.error());
    in_read = std::move(in_pipe->read);
    in_write = std::move(in_pipe->write);
  }

  auto pid = detail::spawn({.program = program,
                            .args = args,
                            .dir = opts.dir,
                            .env = opts.env,
                            .stdin_fd = in_read.get(),
                            .stdout_fd = out_pipe->write.get(),
                            .stderr_fd = err_pipe->write.get()});
  // The child holds its own copies; ours must go so end of file can be seen.
  in_read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!pid) return startFailure(pid.error());

  // Cancelled when an output passes its cap, which makes the supervision kill the group.
  auto [run_ctx, stop] = withCancel(ctx);
  const char* overflow = nullptr;
  auto capped = [&](std::string& into, const char* which) {
    return [&into, which, &overflow, &opts, stop = stop](const char* d, size_t n) {
      if (overflow) return;
      if (into.size() + n > opts.output_limit) {
        overflow = which;
        stop();
        return;
      }
      into.append(d, n);
    };
  };
  detail::Supervision sup;
  sup.pid = *pid;
  sup.out_fd = out_pipe->read.get();
  sup.err_fd = err_pipe->read.get();
  sup.in_fd = in_write.release();
  sup.in_data = opts.stdin_text;
  sup.on_out = capped(res.out, "standard output");
  sup.on_err = capped(res.err, "standard error");
  auto ending = detail::supervise(run_ctx, sup);
  stop();

  res.exit_code = detail::exitCode(ending.status);
  if (overflow) {
    res.error = runError(program, args, errorf("{} larger than {} bytes", overflow, opts.output_limit), res.err);
    return res;
  }
  if (detail::succeeded(ending.status) || opts.allow_exit) return res;
  Error cause(detail::exitCause(ending.status));
  if (ending.ctx_err && res.exit_code == -1) cause = ending.ctx_err->withMessage(cause.message());
  res.error = runError(program, args, cause, res.err);
  return res;
}

size_t RunningChildren() { return detail::liveGroupCount(); }

}  // namespace kep::shell
