#include "kep/cli/main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "kep/base/text.h"
#include "kep/cli/command.h"
#include "kep/base/build_info.h"
#include "kep/cli/options.h"
#include "kep/cli/relay_choice.h"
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

struct CommandWords {
  bool help = false;
  std::string unknown_flag;  // the first flag the command does not take, without its dashes
};

// A flag is a dash and a letter ("-f", "--json", "--fix=1"); "-12" or a lone "-" is a word.
std::string_view flagName(std::string_view word) {
  size_t dashes = word.starts_with("--") ? 2 : word.starts_with("-") ? 1 : 0;
  if (dashes == 0 || word.size() <= dashes) return {};
  char first = word[dashes];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return {};
  return word.substr(dashes);
}

bool takes(const Command& cmd, std::string_view word) {
  for (const auto& known : text::split(cmd.flags, " ")) {
    if (!known.empty() && known == word) return true;
  }
  return false;
}

CommandWords readWords(const Command& cmd, const std::vector<std::string>& args) {
  CommandWords w;
  if (cmd.run == cmdHelp) return w;  // help ignores its words: they can't be a mistake
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    std::string_view name = flagName(word);
    if (name.empty()) {
      // init reads its flags up to the folder; answer's text may say anything.
      if (cmd.words == Words::Own || cmd.words == Words::FirstOnly) break;
      continue;
    }
    if (name == "h" || name == "help") {
      w.help = true;
      return w;
    }
    if (cmd.words == Words::FirstOnly && i > 0) break;
    if (cmd.words != Words::Own && !takes(cmd, word) && w.unknown_flag.empty()) w.unknown_flag = std::string(name);
  }
  return w;
}

// The relay this command may talk to (see relay_choice.h), or why it may not. A sign-in from
// before relays were remembered is recorded with the relay it is used with now.
Result<std::string> relayFor(const Command& cmd, store::Store& st, bool has_token) {
  RelayChoice choice = chooseRelay(config::RelayURLEnv(), kDefaultRelayURL, st.Get("relay.url"), has_token);
  switch (cmd.relay) {
    case RelayUse::None:
      break;
    case RelayUse::SignIn:
    case RelayUse::Token:
      // Signed out, `whoami` says so itself; the commands that need a relay say which is missing.
      if (choice.url.empty() && (cmd.needs == Needs::StrictConfig || has_token)) {
        return failf("{}", config::NoRelayMessage());
      }
      if (cmd.relay == RelayUse::SignIn) break;  // a new sign-in may go to a new relay
      if (!choice.signed_in.empty()) return fail(otherRelayError(choice));
      if (choice.record) {
        if (auto r = st.Set("relay.url", choice.url); !r) return fail(wrap(r.error(), "remembering the relay"));
      }
      break;
    case RelayUse::SignOut:
      // The token goes back to the relay that issued it, whatever KEP_RELAY_URL says now.
      if (!choice.signed_in.empty()) choice.url = choice.signed_in;
      break;
  }
  return choice.url;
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
  if (cmd) {
    // `kep status --help` asks how to use status, not for the jobs: nothing is loaded or run.
    // A flag the command does not know is a mistake to point out, not a word to ignore.
    CommandWords words = readWords(*cmd, ctx.args);
    if (words.help) {
      out << commandUsage(cmd->name);
      return 0;
    }
    if (!words.unknown_flag.empty()) {
      err << "flag provided but not defined: -" << words.unknown_flag << '\n' << commandUsage(cmd->name);
      return 2;
    }
  }
  if (cmd && cmd->needs == Needs::Nothing) return finish(cmd->run(ctx), err);

  // Everything else, an unknown word included, first needs a valid configuration and store.
  auto cfg = config::Load(opts.home, cmd && cmd->needs == Needs::StrictConfig);
  if (!cfg) return finish(fail(cfg.error()), err);
  auto st = store::Store::Open(cfg->StateDir);
  if (!st) return finish(fail(st.error()), err);
  ctx.config = &*cfg;
  ctx.store = &*st;

  const std::string token = st->Get("relay.token");
  if (cmd) {
    auto relay_url = relayFor(*cmd, *st, !token.empty());
    if (!relay_url) return finish(fail(relay_url.error()), err);
    cfg->RelayURL = *relay_url;
  }

  // Building the client costs nothing: libcurl is loaded by the first request only.
  relay::Client relay_client(cfg->RelayURL, token, relay::kTimeout);
  ctx.relay = &relay_client;

  if (!cmd) {
    err << kUsage;
    int code = finish(failf("unknown command {}", text::quote(ctx.word)), err);
    if (auto near = nearestCommand(ctx.word); !near.empty()) err << "Did you mean `kep " << near << "`?\n";
    return code;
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
