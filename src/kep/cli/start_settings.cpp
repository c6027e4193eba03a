#include "kep/cli/start_settings.h"

#include "kep/base/build_info.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/cli/programs.h"

namespace kep::cli {

void logStartSettings(const Context& ctx, const config::Config& cfg) {
  // Settings come from files and the environment: a URL's password is masked, control
  // characters escaped.
  log::printf("[kep] kep {} starting: relay {}, repo {} in {}, team {}, {} parallel {}", kVersion,
              text::printable(text::redactURL(cfg.RelayURL)), text::printable(cfg.GitHubRepo),
              text::printable(cfg.Repo),
              cfg.LinearTeamKey.empty() ? std::string("(the relay's)") : text::printable(cfg.LinearTeamKey),
              cfg.MaxParallel, cfg.MaxParallel == 1 ? "slot" : "slots");
  auto version = agentVersion(ctx, cfg);
  if (version) {
    log::printf("[kep] agent {} ({})", text::printable(cfg.ClaudeBin), text::printable(*version));
  } else {
    log::printf("[kep] agent {} does not run: {}; every stage will fail until it does", text::printable(cfg.ClaudeBin),
                version.error().message());
  }
}

}  // namespace kep::cli
