#include "kep/cli/check.h"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/cli/account_cmds.h"
#include "kep/linear/client.h"
#include "kep/protocol/records.h"
#include "kep/teamsetup/teamsetup.h"

namespace kep::cli {

namespace {

constexpr auto kLinearTimeout = std::chrono::seconds(30);

constexpr std::array<std::string_view, 5> kHookNames = {"setup", "teardown", "brief.md", "bin", "allowed-tools"};

// Lines go out as they are known, so a user waiting on a slow relay sees how far it got.
void line(std::ostream& out, std::string_view text) {
  out << text << '\n';
  out.flush();
}

std::string listOr(const std::vector<std::string>& items, std::string_view none) {
  return items.empty() ? std::string(none) : text::join(items, ", ");
}

// The team keys the Linear part works on; empty when the registry could not be read.
std::vector<std::string> registry(const Context& ctx, const config::Config& cfg, const relay::Client& relay,
                                  std::ostream& out) {
  std::vector<std::string> keys;
  auto hook = relay.RegisterRepo(ctx, protocol::RepoRegistration{.Repo = cfg.GitHubRepo});
  if (!hook) {
    line(out, "Repo registry: " + hook.error().message());
  } else {
    line(out, fmt::format("Repo: {} builds for {}; alias {}; default for {}; webhook {}", cfg.GitHubRepo,
                          listOr(hook->Teams, "no team"), hook->Alias.empty() ? "(none)" : hook->Alias,
                          listOr(hook->DefaultFor, "no team"),
                          hook->Verified ? "verified" : "not verified yet (GitHub's ping hasn't arrived)"));
    keys = hook->Teams;
  }
  if (keys.empty() && !cfg.LinearTeamKey.empty()) keys.push_back(cfg.LinearTeamKey);
  return keys;
}

void fixTeams(const Context& ctx, linear::Client& lin, const std::vector<std::string>& keys, std::ostream& out) {
  std::vector<std::string> ids;
  for (const std::string& key : keys) {
    auto team = lin.Team(ctx, key);
    if (!team) {
      line(out, "Linear: " + team.error().message());
      continue;
    }
    ids.push_back(team->ID);
  }
  if (ids.empty()) return;
  auto setups = lin.Setup(ctx, ids);
  if (!setups) {
    line(out, "Linear setup: " + setups.error().message());
    return;
  }
  for (const protocol::TeamSetup& setup : *setups) line(out, "Linear setup: " + teamsetup::Summary(setup));
}

// Follows symbolic links, as running a hook does: a link to nothing is no hook.
bool present(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

void hooks(const config::Config& cfg, std::ostream& out) {
  const std::string dir = fs::join(cfg.Repo, ".kep");
  for (std::string_view name : kHookNames) {
    line(out, fmt::format(".kep/{:<14} {}", name, present(fs::join(dir, name)) ? "found" : "none"));
  }
}

}  // namespace

bool checkWantsFix(const std::vector<std::string>& args) { return !args.empty() && args.front() == "--fix"; }

Result<void> check(const Context& ctx, const config::Config& cfg, store::Store& store, const relay::Client& relay,
                   bool fix, std::ostream& out, Duration deadline) {
  // One budget for every call: a relay that stalls makes the rest fail fast, in their places.
  auto [net, cancel] = withTimeout(ctx, deadline);

  if (relay.Token().empty()) {
    line(out, "Relay: not signed in (run `kep login`)");
  } else if (auto me = relay.GetMe(net); !me) {
    line(out, "Relay: " + me.error().message());
  } else {
    saveMe(store, *me);
    line(out, fmt::format("Relay: signed in as {} (Linear: {})", me->Email, me->LinearName));

    const std::vector<std::string> keys = registry(net, cfg, relay, out);
    linear::Client lin(cfg, [&store](const std::string& key) { return store.Get(key); }, kLinearTimeout);
    if (fix) fixTeams(net, lin, keys, out);
    const std::vector<std::string> problems = lin.Check(net, keys);
    if (problems.empty()) {
      line(out, "Linear: OK");
    } else {
      line(out, "Linear problems:\n- " + text::join(problems, "\n- "));
    }
  }
  cancel();

  hooks(cfg, out);
  return {};
}

}  // namespace kep::cli
