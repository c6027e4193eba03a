#include "kep/cli/account_cmds.h"

#include <unistd.h>

#include <climits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace kep::cli {

namespace {

constexpr auto kAccountCallTimeout = std::chrono::seconds(15);

// The last element of a path, as a file browser would name the folder.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

}  // namespace

void saveMe(store::Store& store, const protocol::Me& me) {
  store.Set("relay.linearId", me.LinearID);
  store.Set("relay.linearUrl", me.LinearURL);
  store.Set("relay.email", me.Email);
}

std::string machineName(const config::Config& cfg) { return hostName() + ":" + lastElement(cfg.Repo); }

Result<void> login(const Context& ctx, store::Store& store, relay::Client& client, std::ostream& out) {
  auto signed_in = client.Login(ctx, [&out](const protocol::DeviceStart& start) {
    out << fmt::format("\n  Open {}\n  and confirm the code {}\n\n  Waiting for you to sign in…\n",
                       start.VerificationURL, start.UserCode);
    out.flush();
  });
  if (!signed_in) return fail(signed_in.error());
  // An approval without a token would leave the machine signed out while claiming success.
  if (signed_in->Token.empty()) return failf("the relay approved the sign-in but sent no token");

  store.Set("relay.token", signed_in->Token);
  store.Set("relay.cursor", "");
  client.SetToken(signed_in->Token);
  if (signed_in->Me) {
    const auto& me = *signed_in->Me;
    saveMe(store, me);
    out << fmt::format("  ✓ Signed in as {} in {} (Linear: {})\n", me.Email, me.Tenant, me.LinearName);
  }
  out.flush();
  return {};
}

Result<void> whoami(const Context& ctx, const config::Config& cfg, const relay::Client& client, std::ostream& out) {
  if (client.Token().empty()) return fail(relay::ErrNotSignedIn);
  auto [call_ctx, cancel] = withTimeout(ctx, kAccountCallTimeout);
  auto me = client.GetMe(call_ctx);
  cancel();
  if (!me) return fail(me.error());
  out << fmt::format("{} in {} (Linear: {}) on {}\n", me->Email, me->Tenant, me->LinearName, cfg.RelayURL);
  out.flush();
  return {};
}

Result<void> logout(const Context& ctx, store::Store& store, const relay::Client& client, std::ostream& out) {
  std::string token = store.Get("relay.token");
  if (!token.empty()) {
    // Sign out the stored token even if this client was built with another one.
    std::optional<relay::Client> own;
    const relay::Client* teller = &client;
    if (client.Token() != token) teller = &own.emplace(client.BaseURL(), token, relay::kTimeout);
    auto [call_ctx, cancel] = withTimeout(ctx, kAccountCallTimeout);
    (void)teller->Logout(call_ctx);  // the local sign-in is forgotten whatever the relay says
    cancel();
  }
  for (const char* key : {"relay.token", "relay.linearId", "relay.linearUrl", "relay.email", "relay.cursor"}) {
    store.Set(key, "");
  }
  out << "Signed out.\n";
  out.flush();
  return {};
}

}  // namespace kep::cli
