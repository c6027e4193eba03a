#pragma once

#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kep/base/error.h"
#include "kep/base/context.h"
#include "kep/config/config.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"

namespace kep::cli {

// What a command finds ready when it runs.
struct CommandContext {
  std::string word;               // the command word as typed
  std::vector<std::string> args;  // the words after it
  std::string home;               // the --home value (empty when absent)
  // Set for commands that need the configuration; null for those that load nothing.
  const config::Config* config = nullptr;
  store::Store* store = nullptr;
  // The relay client built from the configuration and the stored token (null with the store).
  relay::Client* relay = nullptr;
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

// How much of the set-up a command needs before it runs.
enum class Needs {
  Nothing,       // runs at once: no configuration, no store
  Config,        // configuration, store and relay client
  StrictConfig,  // the same, with the checks for talking to the relay and GitHub
};

// What a command does with the relay, which decides the relay it is given.
enum class RelayUse {
  None,     // never talks to it
  SignIn,   // gets a new token from it (login): needs a relay, may name a new one
  Token,    // sends the stored token: only ever to the relay that issued it
  SignOut,  // sends the stored token one last time, to the relay that issued it
};

// How the words after the command are read.
enum class Words {
  Checked,    // flags among them must be the command's own
  FirstOnly,  // only the first word may be a flag; the rest is free text (answer)
  Own,        // the command parses them itself (init)
};

// One row of the command table. A command returns an error to end with "kep: <error>".
struct Command {
  std::string_view name;
  Needs needs;
  Result<void> (*run)(CommandContext&);
  RelayUse relay = RelayUse::None;
  // The flags it accepts, separated by spaces ("--json -json"); -h, -help and --help always.
  std::string_view flags = "";
  Words words = Words::Checked;
};

// The command table, and the row for a command word (compared exactly), or null.
std::span<const Command> commands();
const Command* findCommand(std::string_view word);

// The commands themselves.
Result<void> cmdHelp(CommandContext& c);
Result<void> cmdVersion(CommandContext& c);
Result<void> cmdStatus(CommandContext& c);
Result<void> cmdInbox(CommandContext& c);  // run, stop, conflicts
Result<void> cmdAnswer(CommandContext& c);
Result<void> cmdLogin(CommandContext& c);
Result<void> cmdWhoami(CommandContext& c);
Result<void> cmdLogout(CommandContext& c);
Result<void> cmdEnv(CommandContext& c);
Result<void> cmdInit(CommandContext& c);
Result<void> cmdCheck(CommandContext& c);
Result<void> cmdShow(CommandContext& c);
Result<void> cmdLogs(CommandContext& c);
Result<void> cmdForget(CommandContext& c);

}  // namespace kep::cli
