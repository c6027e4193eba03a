#include "kep/cli/command.h"

#include <array>

#include "kep/base/build_info.h"
#include "kep/base/http.h"
#include "kep/cli/account_cmds.h"
#include "kep/cli/check.h"
#include "kep/cli/env_cmd.h"
#include "kep/cli/init.h"
#include "kep/cli/signals.h"
#include "kep/cli/start.h"
#include "kep/cli/usage.h"
#include "kep/linear/client.h"

namespace kep::cli {

namespace {

// A new command is one row here.
constexpr std::array kCommands{
    Command{"help", Needs::Nothing, cmdHelp},
    Command{"-h", Needs::Nothing, cmdHelp},
    Command{"--help", Needs::Nothing, cmdHelp},
    Command{"version", Needs::Nothing, cmdVersion},
    Command{"init", Needs::Nothing, cmdInit, RelayUse::None, "", Words::Own},
    Command{"status", Needs::Config, cmdStatus, RelayUse::None, "--json -json"},
    Command{"run", Needs::Config, cmdInbox},
    Command{"stop", Needs::Config, cmdInbox},
    Command{"conflicts", Needs::Config, cmdInbox},
    Command{"answer", Needs::Config, cmdAnswer, RelayUse::None, "", Words::FirstOnly},
    Command{"login", Needs::StrictConfig, cmdLogin, RelayUse::SignIn},
    Command{"start", Needs::StrictConfig, cmdStart, RelayUse::Token},
    Command{"logout", Needs::Config, cmdLogout, RelayUse::SignOut},
    Command{"whoami", Needs::Config, cmdWhoami, RelayUse::Token},
    Command{"env", Needs::Config, cmdEnv},
    Command{"check", Needs::StrictConfig, cmdCheck, RelayUse::Token, "--fix"},
    Command{"show", Needs::Config, cmdShow},
    Command{"logs", Needs::Config, cmdLogs, RelayUse::None, "-f --follow -follow"},
    Command{"forget", Needs::Config, cmdForget},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command* findCommand(std::string_view word) {
  for (const auto& c : kCommands) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

Result<void> cmdHelp(CommandContext& c) {
  c.out << kUsage;
  return {};
}

Result<void> cmdVersion(CommandContext& c) {
  c.out << "kep " << kVersion << '\n';
  return {};
}

Result<void> cmdLogin(CommandContext& c) {
  http::GlobalInit();
  return login(cancelOnSignals(), *c.store, *c.relay, c.out);
}

Result<void> cmdWhoami(CommandContext& c) { return whoami(Context::background(), *c.config, *c.relay, c.out); }

Result<void> cmdLogout(CommandContext& c) { return logout(Context::background(), *c.store, *c.relay, c.out); }

Result<void> cmdInit(CommandContext& c) { return initProject(c.args, c.out, c.err); }

// A workspace built or removed by hand is not cut short: background context.
Result<void> cmdEnv(CommandContext& c) {
  store::Store* st = c.store;
  linear::Client linear(*c.config, [st](const std::string& key) { return st->Get(key); });
  auto title = [&linear](const Context& ctx, const std::string& identifier) -> Result<std::string> {
    auto issue = linear.Issue(ctx, identifier);
    if (!issue) return fail(issue.error());
    return issue->Title;
  };
  return EnvCommand(Context::background(), *c.config, c.args, c.out, title);
}

// Ctrl-C simply ends a check: it changes nothing a half-done run could leave behind.
Result<void> cmdCheck(CommandContext& c) {
  http::GlobalInit();
  return check(Context::background(), *c.config, *c.store, *c.relay, checkWantsFix(c.args), c.out);
}

}  // namespace kep::cli
