#include "relay/service/tokens.h"

#include <fmt/format.h>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "relay/service/metrics.h"

namespace kep::relayd::service {
namespace {

// A token this close to its expiry is refreshed before use.
constexpr store::Millis kRefreshAhead = 5 * 60 * 1000;
// How long a token read from the store serves before it is read again. Another instance's
// refresh or an uninstall reaches this one within it, or at once through the 401 that Linear
// answers to the old token (which makes the next call read the store).
constexpr auto kKeepFor = std::chrono::seconds(10);

store::Millis now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AppTokens::AppTokens(store::Store& store, const crypto::Sealer& sealer, const linear::App& app,
                     const http::Client& client, std::string install_url, Metrics* metrics)
    : store_(store), sealer_(sealer), app_(app), client_(client), install_url_(std::move(install_url)), metrics_(metrics) {}

std::string AppTokens::notInstalled(const store::Organization& org) const {
  const std::string name = org.name.empty() ? org.url_key : org.name;
  if (org.installed_at != 0) {
    return fmt::format("the kep app is no longer installed in {}'s Linear workspace: an admin must install it again at {}",
                       name, install_url_);
  }
  return fmt::format("the kep app is not installed in {}'s Linear workspace: an admin installs it at {}", name,
                     install_url_);
}

std::shared_ptr<std::mutex> AppTokens::lockOf(store::Id org_id) {
  std::lock_guard lock(mu_);
  auto& m = locks_[org_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::optional<std::string> AppTokens::kept(store::Id org_id) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(org_id);
  if (it == kept_.end()) return std::nullopt;
  const Kept& k = it->second;
  if (std::chrono::steady_clock::now() >= k.until || (k.expires_at != 0 && k.expires_at - kRefreshAhead <= now())) {
    kept_.erase(it);
    return std::nullopt;
  }
  return k.access;
}

void AppTokens::keep(store::Id org_id, const std::string& access, store::Millis expires_at) {
  std::lock_guard lock(mu_);
  kept_[org_id] = Kept{access, expires_at, std::chrono::steady_clock::now() + kKeepFor};
}

void AppTokens::forget(store::Id org_id) {
  std::lock_guard lock(mu_);
  kept_.erase(org_id);
}

Result<std::string> AppTokens::token(const Context& ctx, store::Id org_id) {
  if (auto k = kept(org_id)) return *k;
  return current(ctx, org_id, false, "");
}

Result<std::string> AppTokens::renew(const Context& ctx, store::Id org_id, const std::string& used) {
  forget(org_id);
  return current(ctx, org_id, true, used);
}

Result<std::string> AppTokens::current(const Context& ctx, store::Id org_id, bool force, const std::string& used) {
  auto lock_ptr = lockOf(org_id);
  std::lock_guard lock(*lock_ptr);
  auto org = store_.organization(org_id);
  if (!org) return fail(org.error());
  if (!*org) return failf("no such organization");
  const store::Organization& o = **org;
  if (!o.installed || o.access_token.empty()) return fail(Error(notInstalled(o)));
  auto access = sealer_.open(o.access_token, "access:" + o.linear_id);
  if (!access) return fail(wrap(access.error(), "opening the app's token"));
  const bool expiring = o.token_expires_at != 0 && o.token_expires_at - kRefreshAhead <= now();
  // Another caller refreshed while this one waited for the lock: use what it got.
  if ((force && *access != used) || (!force && !expiring)) {
    keep(org_id, *access, o.token_expires_at);
    return *access;
  }

  auto refresh = sealer_.open(o.refresh_token, "refresh:" + o.linear_id);
  if (!refresh) return fail(wrap(refresh.error(), "opening the app's refresh token"));
  bool refused = false;
  auto fresh = linear::refreshTokens(ctx, client_, app_, *refresh, &refused);
  if (metrics_ != nullptr) metrics_->tokenRefresh(fresh.has_value());
  // Linear unreachable for a moment: a token that has not expired yet still serves.
  if (!fresh && !refused && !force && o.token_expires_at > now()) return *access;
  if (!fresh) {
    if (refused) {
      // Logged once: only the call that ends the install says so.
      auto ended = store_.markUninstalled(org_id);
      if (ended && *ended) {
        kep::log::printf("[relay] {}: {}; {} needs the app installed again", text::printable(o.name),
                         fresh.error().message(), text::printable(o.name));
      }
      store::Organization gone = o;
      gone.installed = false;
      return fail(Error(notInstalled(gone)));
    }
    return fail(fresh.error());
  }
  // Stored before use: a refresh token may be good only once, so the new one must not be lost.
  auto sealed_access = sealer_.seal(fresh->access_token, "access:" + o.linear_id);
  auto sealed_refresh = sealer_.seal(fresh->refresh_token, "refresh:" + o.linear_id);
  if (!sealed_access || !sealed_refresh) return failf("sealing the app's new tokens");
  const store::Millis expires = fresh->expires_in > 0 ? now() + fresh->expires_in * 1000 : 0;
  auto saved = store_.saveTokens(org_id, *sealed_access, *sealed_refresh, expires);
  if (!saved) return fail(wrap(saved.error(), "keeping the app's new tokens"));
  if (!*saved) return fail(Error(notInstalled(o)));
  kep::log::printf("[relay] refreshed the app's Linear token for {}", text::printable(o.name));
  keep(org_id, fresh->access_token, expires);
  return fresh->access_token;
}

Result<linear::Answer> AppTokens::graphql(const Context& ctx, store::Id org_id, std::string_view query,
                                          const nlohmann::json& variables) {
  auto tok = token(ctx, org_id);
  if (!tok) return fail(tok.error());
  auto a = linear::graphql(ctx, client_, app_, *tok, query, variables);
  if (!a || a->status != 401) return a;
  auto again = renew(ctx, org_id, *tok);
  if (!again) return fail(again.error());
  return linear::graphql(ctx, client_, app_, *again, query, variables);
}

}  // namespace kep::relayd::service
