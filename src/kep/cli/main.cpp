#include "kep/cli/main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "kep/base/text.h"
#include "kep/cli/command.h"
#include "kep/cli/options.h"
#include "kep/cli/signals.h"
#include "kep/cli/usage.h"
#include "kep/config/config.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"

namespace kep::cli {

namespace {

int finish(const Result<void>& r, std::ostream& err) {
  if (r) return 0;
  err << "kep: " << r.error().message() << '\n';
  return 1;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  GlobalOptions opts = parseGlobalOptions(args);
  if (opts.help) {
    err << kUsage;
    return 0;
  }
  if (!opts.complaint.empty()) {
    err << opts.complaint << '\n';
    err << kUsage;
    return 2;
  }
  if (opts.rest.empty()) {
    err << kUsage;
    return 2;
  }

  CommandContext ctx{.word = opts.rest.front(),
                     .args = {opts.rest.begin() + 1, opts.rest.end()},
                     .home = opts.home,
                     .out = out,
                     .err = err};

  const Command* cmd = findCommand(ctx.word);
  // `kep status --help` asks how to use kep, not for the jobs: nothing is loaded or run.
  if (cmd && !ctx.args.empty() && (ctx.args[0] == "-h" || ctx.args[0] == "--help" || ctx.args[0] == "-help")) {
    out << kUsage;
    return 0;
  }
  if (cmd && cmd->needs == Needs::Nothing) return finish(cmd->run(ctx), err);

  // Everything else, an unknown word included, first needs a valid configuration and store.
  auto cfg = config::Load(opts.home, cmd && cmd->needs == Needs::StrictConfig);
  if (!cfg) return finish(fail(cfg.error()), err);
  auto st = store::Store::Open(cfg->StateDir);
  if (!st) return finish(fail(st.error()), err);
  ctx.config = &*cfg;
  ctx.store = &*st;

  // Building the client costs nothing: libcurl is loaded by the first request only.
  relay::Client relay_client(cfg->RelayURL, st->Get("relay.token"), relay::kTimeout);
  ctx.relay = &relay_client;

  if (!cmd) {
    err << kUsage;
    return finish(failf("unknown command {}", text::quote(ctx.word)), err);
  }
  return finish(cmd->run(ctx), err);
}

int Guarded(const std::function<int()>& body, std::ostream& err) {
  // Whatever escapes is reported like any other failure: one line, exit 1, never an abort
  // that leaves a core file and no explanation.
  auto report = [&](std::string_view what) {
    std::string line(what);
    // what() may carry outside text; control characters must not reach the terminal raw.
    if (text::quote(line) != "\"" + line + "\"") line = text::quote(line);
    err << "kep: unexpected failure: " << line << '\n';
    return 1;
  };
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return report("out of memory");
  } catch (const std::exception& e) {
    return report(e.what());
  } catch (...) {
    return report("unknown exception");
  }
}

int Main(int argc, char** argv) {
  handleSignals();
  return Guarded(
      [&] {
        std::vector<std::string> args;
        args.reserve(argc > 1 ? static_cast<size_t>(argc - 1) : 0);
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        int code = Run(args, std::cout, std::cerr);
        // Output that never arrived (a full disk, a closed pipe) is a failure even when the
        // command itself went well; checked once here, as coreutils do at exit.
        errno = 0;
        std::cout.flush();
        bool lost = !std::cout;
        int why = errno;
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
          lost = true;
          if (why == 0) why = errno;
        }
        awaitSignalExit();
        // A command that failed has said why already (often this very write error).
        if (lost && code == 0) {
          std::cerr << "kep: writing standard output: " << (why != 0 ? std::strerror(why) : "write failed") << '\n';
          return 1;
        }
        return code;
      },
      std::cerr);
}

}  // namespace kep::cli
