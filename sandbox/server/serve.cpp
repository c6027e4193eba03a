// `kep-sandbox serve`: flags, the start-up line, and running until a signal.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kep/base/text.h"
#include "sandbox/server/server.h"

namespace kep::sandbox::server {
namespace {

constexpr std::string_view kServeUsage =
    "usage: kep-sandbox serve [--port N] [--state FILE] [--poll-hold DURATION] [--approve-after N]\n"
    "                         [--device-interval SECONDS] [--device-expires SECONDS] [--verbose]\n"
    "                         [--linear-token-ttl DURATION] [--linear-redirect-uri URI]\n"
    "\n"
    "  --port N             the relay listens on 127.0.0.1:N (default: a free port); the stand-ins\n"
    "                       and control endpoints are reached through it\n"
    "  --state FILE         keep the sandbox's state in this SQLite file across restarts (the\n"
    "                       relay's database in FILE.relay/)\n"
    "  --poll-hold D        how long an events poll waits for news (default 20s; e.g. 500ms, 5s)\n"
    "  --approve-after N    approve a device sign-in on its Nth poll (default 1; 0: only by hand)\n"
    "  --device-interval S  poll interval the device sign-in asks for (default 2)\n"
    "  --device-expires S   lifetime of a device code (default 600)\n"
    "  --verbose            log each request's method, path and status\n"
    "  --linear-token-ttl D how long a Linear access token lives (default 24h; e.g. 30s, 0s)\n"
    "  --linear-redirect-uri URI  the Linear app's one callback (default: any loopback http URL)\n"
    "\n"
    "Environment: KEP_SANDBOX_GITHUB_TOKEN (the token GitHub requests must carry; unset: any\n"
    "signed-in machine token), KEP_SANDBOX_CONTROL_TOKEN (when set, /sandbox/ endpoints need it),\n"
    "KEP_SANDBOX_LINEAR_CLIENT_SECRET and KEP_SANDBOX_LINEAR_WEBHOOK_SECRET (the Linear app's\n"
    "secrets; unset: made at random and kept in the state).\n";

std::optional<std::chrono::milliseconds> parseHold(std::string_view s) {
  if (text::endsWith(s, "h")) {
    auto n = text::parseInt(s.substr(0, s.size() - 1));
    if (n && *n >= 0 && *n < 100000) return std::chrono::milliseconds(*n * 3600 * 1000);
    return std::nullopt;
  }
  if (text::endsWith(s, "m") && !text::endsWith(s, "ms")) {
    auto n = text::parseInt(s.substr(0, s.size() - 1));
    if (n && *n >= 0 && *n < 10000000) return std::chrono::milliseconds(*n * 60 * 1000);
    return std::nullopt;
  }
  if (text::endsWith(s, "ms")) {
    auto n = text::parseInt(s.substr(0, s.size() - 2));
    if (n && *n >= 0) return std::chrono::milliseconds(*n);
    return std::nullopt;
  }
  if (text::endsWith(s, "s")) s.remove_suffix(1);
  auto n = text::parseInt(s);
  if (n && *n >= 0) return std::chrono::milliseconds(*n * 1000);
  return std::nullopt;
}

int usageError(std::string_view message) {
  std::fprintf(stderr, "kep-sandbox serve: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kServeUsage.size()), kServeUsage.data());
  return 2;
}

}  // namespace

int ServeMain(int argc, char** argv) {
  Options options;
  if (const char* v = std::getenv("KEP_SANDBOX_GITHUB_TOKEN")) options.githubToken = v;
  if (const char* v = std::getenv("KEP_SANDBOX_CONTROL_TOKEN")) options.controlToken = v;
  if (const char* v = std::getenv("KEP_SANDBOX_LINEAR_API_KEY")) options.linearApiKey = v;
  if (const char* v = std::getenv("KEP_SANDBOX_LINEAR_CLIENT_SECRET")) options.linearClientSecret = v;
  if (const char* v = std::getenv("KEP_SANDBOX_LINEAR_WEBHOOK_SECRET")) options.linearWebhookSecret = v;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    auto number = [&](int& out) -> bool {
      auto v = value();
      auto n = v ? text::parseInt(*v) : std::nullopt;
      if (!n || *n < 0 || *n > 1000000) return false;
      out = static_cast<int>(*n);
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(std::string(kServeUsage).c_str(), stdout);
      return 0;
    } else if (arg == "--port") {
      if (!number(options.port) || options.port > 65535) return usageError("--port needs a port number");
    } else if (arg == "--state") {
      auto v = value();
      if (!v || v->empty()) return usageError("--state needs a file");
      options.stateFile = std::string(*v);
    } else if (arg == "--poll-hold") {
      auto v = value();
      auto hold = v ? parseHold(*v) : std::nullopt;
      if (!hold) return usageError("--poll-hold needs a duration such as 20s or 500ms");
      options.pollHold = *hold;
    } else if (arg == "--approve-after") {
      if (!number(options.approveAfterPolls)) return usageError("--approve-after needs a number");
    } else if (arg == "--device-interval") {
      if (!number(options.deviceInterval)) return usageError("--device-interval needs a number");
    } else if (arg == "--device-expires") {
      if (!number(options.deviceExpiresIn)) return usageError("--device-expires needs a number");
    } else if (arg == "--linear-token-ttl") {
      auto v = value();
      auto ttl = v ? parseHold(*v) : std::nullopt;
      if (!ttl) return usageError("--linear-token-ttl needs a duration such as 24h, 30s or 0s");
      options.linearTokenTTL = std::chrono::duration_cast<std::chrono::seconds>(*ttl);
    } else if (arg == "--linear-redirect-uri") {
      auto v = value();
      if (!v || v->empty()) return usageError("--linear-redirect-uri needs a URI");
      options.linearRedirectURI = std::string(*v);
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else {
      return usageError("unknown option " + std::string(arg));
    }
  }

  // The signals are taken by sigwait below, so every server thread starts with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Server server(options);
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "kep-sandbox: %s\n", started.error().message().c_str());
    return 1;
  }
  std::printf("kep-sandbox listening on %s\n", server.baseURL().c_str());
  std::printf("the relay's dashboard: %s/dashboard\n", server.baseURL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}

}  // namespace kep::sandbox::server
