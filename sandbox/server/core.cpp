/*
 * Implements Core's startup, persistence and relay wiring. OpenState loads any snapshot, then
 * settles the Linear app's credentials. Every write ends in changedLocked, which saves the whole
 * world as JSON and wakes waitUntil callers. stopping sets the flag that ends held waits. setRelay
 * publishes the relay and its URL, and machineToken authenticates against that relay's store.
 */
#include "sandbox/server/core.h"

#include <httplib.h>

#include "kep/base/log.h"
#include "relay/store/crypto.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/relay_host.h"

namespace kep::sandbox::server {

// The snapshot loads first so that option values can override it. Option secrets win, snapshot
// secrets are kept otherwise, and a new 32-length secret is made only when both are empty.
// clientId always comes from the options, even when empty.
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
  // Saves at once, so generated secrets are reused on the next start.
  changedLocked();
  return {};
}

Result<void> Core::loadState() {
  // With no state file, state_ stays null and changedLocked skips saving.
  if (options_.stateFile.empty()) return {};
  auto file = StateFile::Open(options_.stateFile);
  if (!file) return fail(file.error());
  auto snapshot = (*file)->Load();
  if (!snapshot) return fail(snapshot.error());
  // An absent or empty snapshot keeps the default world.
  if (*snapshot && !(*snapshot)->empty()) {
    try {
      World loaded = worldFromJson(json::parse(**snapshot));
      std::lock_guard lock(mu_);
      world_ = std::move(loaded);
    } catch (const std::exception& e) {
      return failf("reading the snapshot in {}: {}", options_.stateFile, e.what());
    }
  }
  // state_ is set only after a successful parse; on a parse error the file is dropped and
  // OpenState returns the failure.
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
  // Notified after every change, so each waitUntil loop tests its predicate again.
  cv_.notify_all();
}

void Core::stopping() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under the lock, so a waiter cannot miss it between testing and waiting.
    stopping_ = true;
  }
  cv_.notify_all();
}

void Core::setRelay(RelayHost* relay, const std::string& url) {
  setBaseURL(url);
  relay_ = relay;
  std::lock_guard lock(mu_);
  // This overwrites any Linear webhook URL restored from the snapshot.
  world_.linearWebhookURL = url + "/webhooks/linear";
}

bool Core::machineToken(const std::string& token) {
  RelayHost* relay = relay_.load();
  if (token.empty() || relay == nullptr) return false;
  // The token is looked up by its SHA-256 hex digest. A failed lookup, a missing match, or a
  // suspended person all yield false.
  auto p = relay->store().authenticate(relayd::crypto::sha256Hex(token));
  return p && *p && !(*p)->person.suspended;
}

}  // namespace kep::sandbox::server
