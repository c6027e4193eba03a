#include "kep/cli/account_cmds.h"

#include <unistd.h>

#include <climits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kep/base/text.h"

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

Result<void> saveMe(store::Store& store, const protocol::Me& me) {
  std::pair<std::string_view, std::string_view> entries[] = {
      {"relay.linearId", me.LinearID}, {"relay.linearUrl", me.LinearURL}, {"relay.email", me.Email}};
  return store.SetAll(entries);
}

std::string machineName(const config::Config& cfg) { return hostName() + ":" + lastElement(cfg.Repo); }

Result<void> login(const Context& ctx, store::Store& store, relay::Client& client, std::ostream& out) {
  auto signed_in = client.Login(ctx, [&out](const protocol::DeviceStart& start) {
    // Both come from the relay: escaped, so no escape sequence reaches the terminal.
    out << fmt::format("\n  Open {}\n  and confirm the code {}\n\n  Waiting for you to sign in…\n",
                       text::printable(start.VerificationURL), text::printable(start.UserCode));
    out.flush();
  });
  if (!signed_in) return fail(signed_in.error());
  // An approval without a token would leave the machine signed out while claiming success.
  if (signed_in->Token.empty()) return failf("the relay approved the sign-in but sent no token");

  // The token, the relay that issued it, the emptied cursor and who we are land together or
  // not at all: a half sign-in (a token without its owner or its relay, or the old owner
  // beside a new token) would be used by `start` as if it were whole.
  const std::string relay_url = client.BaseURL();
  std::vector<std::pair<std::string_view, std::string_view>> entries = {
      {"relay.token", signed_in->Token}, {"relay.url", relay_url}, {"relay.cursor", ""}};
  if (signed_in->Me) {
    const auto& me = *signed_in->Me;
    entries.insert(entries.end(),
                   {{"relay.linearId", me.LinearID}, {"relay.linearUrl", me.LinearURL}, {"relay.email", me.Email}});
  }
  if (auto r = store.SetAll(entries); !r) return fail(wrap(r.error(), "saving the sign-in"));
  client.SetToken(signed_in->Token);
  if (signed_in->Me) {
    const auto& me = *signed_in->Me;
    out << fmt::format("  ✓ Signed in as {} in {} (Linear: {})\n", text::printable(me.Email),
                       text::printable(me.Tenant), text::printable(me.LinearName));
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
  out << fmt::format("{} in {} (Linear: {}) on {}\n", text::printable(me->Email), text::printable(me->Tenant),
                     text::printable(me->LinearName), text::printable(text::redactURL(cfg.RelayURL)));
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
  std::pair<std::string_view, std::string_view> entries[] = {
      {"relay.token", ""}, {"relay.linearId", ""}, {"relay.linearUrl", ""}, {"relay.email", ""}, {"relay.cursor", ""}};
  // A token still stored after "Signed out." would keep the machine signed in unnoticed.
  if (auto r = store.SetAll(entries); !r) return fail(wrap(r.error(), "forgetting the sign-in"));
  out << "Signed out.\n";
  out.flush();
  return {};
}

}  // namespace kep::cli
