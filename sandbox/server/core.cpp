#include "sandbox/server/core.h"

#include <httplib.h>

#include "kep/base/log.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"

namespace kep::sandbox::server {

Result<void> Core::OpenState() {
  if (auto loaded = loadState(); !loaded) return loaded;
  std::lock_guard lock(mu_);
  LinearApp& app = world_.linearApp;
  app.clientId = options_.linearClientId;
  if (!options_.linearClientSecret.empty()) app.clientSecret = options_.linearClientSecret;
  if (app.clientSecret.empty()) app.clientSecret = newSecret(32);
  if (!options_.linearWebhookSecret.empty()) app.webhookSecret = options_.linearWebhookSecret;
  if (app.webhookSecret.empty()) app.webhookSecret = newSecret(32);
  if (app.webhookId.empty()) app.webhookId = newUUID();
  world_.linearWebhookURL = options_.linearWebhookURL;
  if (world_.linearWebhookURL.empty() && !options_.relayURL.empty()) {
    world_.linearWebhookURL = options_.relayURL + "/webhooks/linear";
  }
  changedLocked();
  return {};
}

Result<void> Core::loadState() {
  if (options_.stateFile.empty()) return {};
  auto file = StateFile::Open(options_.stateFile);
  if (!file) return fail(file.error());
  auto snapshot = (*file)->Load();
  if (!snapshot) return fail(snapshot.error());
  if (*snapshot && !(*snapshot)->empty()) {
    try {
      World loaded = worldFromJson(json::parse(**snapshot));
      std::lock_guard lock(mu_);
      world_ = std::move(loaded);
    } catch (const std::exception& e) {
      return failf("reading the snapshot in {}: {}", options_.stateFile, e.what());
    }
  }
  state_ = std::move(*file);
  return {};
}

void Core::changedLocked() {
  if (state_) {
    // A failed save is logged, not fatal: the sandbox keeps serving from memory.
    if (auto saved = state_->Save(toJson(world_).dump()); !saved) {
      log::printf("[sandbox] saving state: {}", saved.error());
    }
  }
  cv_.notify_all();
}

void Core::stopping() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

std::optional<TokenRec> Core::authenticate(const httplib::Request& req, httplib::Response& res) {
  const std::string token = bearerToken(req);
  if (token.empty()) {
    replyError(res, 401, "not signed in");
    return std::nullopt;
  }
  const std::string hash = sha256Hex(token);
  std::optional<TokenRec> found = read([&](World& w) -> std::optional<TokenRec> {
    if (TokenRec* t = w.tokenByHash(hash)) return *t;
    return std::nullopt;
  });
  if (!found) {
    replyError(res, 401, "unknown token");
    return std::nullopt;
  }
  if (found->suspended) {
    replyError(res, 403, "this machine's access is suspended");
    return std::nullopt;
  }
  return found;
}

}  // namespace kep::sandbox::server
