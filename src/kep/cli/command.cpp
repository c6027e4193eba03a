#include "kep/cli/command.h"

#include <array>

#include "kep/base/build_info.h"
#include "kep/cli/usage.h"

namespace kep::cli {

namespace {

// A new command is one row here.
constexpr std::array kCommands{
    Command{"help", Needs::Nothing, cmdHelp},
    Command{"-h", Needs::Nothing, cmdHelp},
    Command{"--help", Needs::Nothing, cmdHelp},
    Command{"version", Needs::Nothing, cmdVersion},
    Command{"status", Needs::Config, cmdStatus},
    Command{"run", Needs::Config, cmdInbox},
    Command{"stop", Needs::Config, cmdInbox},
    Command{"conflicts", Needs::Config, cmdInbox},
    Command{"answer", Needs::Config, cmdAnswer},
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

}  // namespace kep::cli
