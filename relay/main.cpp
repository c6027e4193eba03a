// kep-relay: the service kep machines sign in to. `serve` runs it; `admin` inspects and
// changes its database directly.

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "kep/base/build_info.h"
#include "kep/base/env_file.h"
#include "kep/base/fs.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "relay/service/admin.h"
#include "relay/service/app.h"
#include "relay/service/check.h"

namespace {

constexpr const char* kUsage =
    "usage: kep-relay [--config FILE] serve\n"
    "       kep-relay [--config FILE] admin <command> [args]\n"
    "       kep-relay [--config FILE] check\n"
    "       kep-relay version\n"
    "\n"
    "Settings come from the environment or from --config FILE (KEY=VALUE lines); the\n"
    "environment wins. See the README's section on running the relay.\n";

int problems(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::cerr << "kep-relay: " << l << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string config_file;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && rest.size() <= 1) {
      if (i + 1 >= args.size()) {
        std::cerr << kUsage;
        return 2;
      }
      config_file = args[++i];
    } else if (kep::text::startsWith(args[i], "--config=") && rest.size() <= 1) {
      config_file = args[i].substr(9);
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.empty() || rest[0] == "help" || rest[0] == "--help" || rest[0] == "-h") {
    std::cout << kUsage;
    return rest.empty() ? 2 : 0;
  }
  if (rest[0] == "version" || rest[0] == "--version") {
    std::cout << "kep-relay " << kep::kVersion << "\n";
    return 0;
  }
  const bool serve = rest[0] == "serve";
  const bool check = rest[0] == "check";
  if (!serve && !check && rest[0] != "admin") {
    std::cerr << kUsage;
    return 2;
  }
  if ((serve || check) && rest.size() != 1) {
    std::cerr << kUsage;
    return 2;
  }

  kep::envfile::Map file;
  if (!config_file.empty()) {
    if (!kep::fs::exists(config_file)) return problems({"--config: " + kep::text::quote(config_file) + " does not exist"});
    auto read = kep::envfile::read(config_file);
    if (!read) return problems({"--config " + kep::text::quote(config_file) + ": " + read.error().message()});
    file = std::move(*read);
  }
  auto cfg = kep::relayd::config::load(kep::relayd::config::environmentLookup(), file,
                                       serve || check ? kep::relayd::config::Need::Serve
                                                      : kep::relayd::config::Need::Database);
  if (check) {
    // One line per check, as `kep check` prints them; settings that do not load are the lines.
    int found = 0;
    if (!cfg) {
      for (const auto& l : cfg.error()) std::cout << "Settings: " << l << "\n";
      found = static_cast<int>(cfg.error().size());
    } else {
      found = kep::relayd::check(kep::Context::background(), *cfg, std::cout);
    }
    std::cout.flush();
    if (found == 0) return 0;
    return problems({found == 1 ? "1 problem above needs fixing before the relay can serve"
                                : std::to_string(found) + " problems above need fixing before the relay can serve"});
  }
  if (!cfg) return problems(cfg.error());

  if (!serve) {
    auto st = kep::relayd::openStore(*cfg);
    if (!st) return problems({st.error().message()});
    kep::relayd::AdminSettings settings;
    settings.secret_key_file = cfg->secret_key_file;
    if (auto v = kep::relayd::config::environmentLookup()("KEP_RELAY_PUBLIC_URL"); v && !v->empty()) {
      settings.public_url = *v;
    } else if (auto it = file.find("KEP_RELAY_PUBLIC_URL"); it != file.end()) {
      settings.public_url = it->second;
    }
    while (!settings.public_url.empty() && settings.public_url.back() == '/') settings.public_url.pop_back();
    return kep::relayd::admin(**st, std::vector<std::string>(rest.begin() + 1, rest.end()), std::cout, std::cerr,
                              settings);
  }

  // SIGINT and SIGTERM end the context: blocked here, before any thread starts, and waited
  // for by one thread of their own.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = kep::withCancel(kep::Context::background());
  std::thread signals([&set, cancel = cancel, ctx = ctx] {
    while (!ctx.done()) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      cancel();
      return;
    }
  });
  auto r = kep::relayd::run(ctx, *cfg, [](const std::string& addr) {
    std::cout << "kep-relay listening on " << addr << std::endl;
  });
  if (!ctx.done()) {
    // Failed before a signal: wake the signal thread so it can end.
    cancel();
    pthread_kill(signals.native_handle(), SIGTERM);
  }
  signals.join();
  if (!r) return problems({r.error().message()});
  return 0;
}
