#pragma once

// The app's Linear token for each organization, kept fresh: refreshed shortly before it
// expires and after Linear answers 401, by one caller at a time per organization (the others
// wait and take what it got), the new tokens stored before anyone uses them. A refresh Linear
// refuses ends the install: the organization must install the app again.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/base/http.h"
#include "relay/linear/oauth.h"
#include "relay/store/crypto.h"
#include "relay/store/store.h"

namespace kep::relayd::service {

class Metrics;

class AppTokens {
 public:
  // metrics, when given, counts the refreshes.
  AppTokens(store::Store& store, const crypto::Sealer& sealer, const linear::App& app, const http::Client& client,
            std::string install_url, Metrics* metrics = nullptr);

  // The organization's access token; refreshed first when it expires within a few minutes.
  Result<std::string> token(const Context& ctx, store::Id org_id);
  // Linear answered 401 to `used`: a token refreshed since (by this call or a concurrent one).
  Result<std::string> renew(const Context& ctx, store::Id org_id, const std::string& used);

  // A GraphQL call with the organization's token, refreshed and tried once more on a 401.
  Result<linear::Answer> graphql(const Context& ctx, store::Id org_id, std::string_view query,
                                 const nlohmann::json& variables);

  // What machines and people are told when the organization's app cannot act.
  std::string notInstalled(const store::Organization& org) const;

  // The organization's tokens changed in the store (installed again, uninstalled): the next
  // call reads them instead of using the one kept.
  void forget(store::Id org_id);

 private:
  std::shared_ptr<std::mutex> lockOf(store::Id org_id);
  // Under the organization's lock: the stored token, refreshed when `force` or it expires soon,
  // unless the stored one differs from `used` (someone refreshed already).
  Result<std::string> current(const Context& ctx, store::Id org_id, bool force, const std::string& used);

  store::Store& store_;
  const crypto::Sealer& sealer_;
  const linear::App& app_;
  const http::Client& client_;
  std::string install_url_;
  Metrics* metrics_ = nullptr;
  // A token read from the store, kept for a few seconds: a webhook or a proxied call would
  // otherwise read and open the organization's row for each call to Linear.
  struct Kept {
    std::string access;
    store::Millis expires_at = 0;  // the token's own expiry (0: none given)
    std::chrono::steady_clock::time_point until;
  };
  std::optional<std::string> kept(store::Id org_id);
  void keep(store::Id org_id, const std::string& access, store::Millis expires_at);

  std::mutex mu_;
  std::map<store::Id, std::shared_ptr<std::mutex>> locks_;
  std::map<store::Id, Kept> kept_;
};

}  // namespace kep::relayd::service
