#include "kep/cli/env_cmd.h"

#include "kep/base/text.h"
#include "kep/workspace/workspace.h"

namespace kep::cli {

namespace {

constexpr std::string_view kEnvUsage = "usage: kep env up|down VEL-12";
constexpr std::string_view kManualTitle = "manual test";

// Values of these may be credentials; the listing is for looking at, not for copying secrets.
bool shown(const std::string& name) { return name != "PATH" && !text::looksSecret(name); }

}  // namespace

Result<void> EnvCommand(const Context& ctx, const config::Config& cfg, const std::vector<std::string>& args,
                        std::ostream& out) {
  if (args.size() < 2 || (args[0] != "up" && args[0] != "down")) return failf("{}", kEnvUsage);
  std::string identifier = text::upper(args[1]);
  if (auto r = text::requirePlainIdentifier("identifier", identifier); !r) return r;

  if (args[0] == "down") {
    // Teardown failures are logged by Remove; the command itself still succeeds.
    return workspace::Remove(ctx, cfg, identifier);
  }

  auto ws = workspace::Ensure(ctx, cfg, identifier, std::string(kManualTitle), 0);
  if (!ws) return fail(ws.error());
  out << "dir:    " << text::printable(ws->Dir) << "\n"
      << "branch: " << text::printable(ws->Branch) << "\n";
  // The values come from the project's set-up hook: a URL's password is masked and control
  // characters escaped, so the listing can neither leak a credential nor drive the terminal.
  for (const auto& [name, value] : ws->Env) {  // a std::map: sorted by name
    if (shown(name)) out << "  " << text::printable(name) << "=" << text::printable(text::redactURL(value)) << "\n";
  }
  return {};
}

}  // namespace kep::cli
