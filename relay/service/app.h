#pragma once

// The relay as one call: start it with a configuration, learn where it listens, stop it. The
// program's `serve` runs it until a signal; kep-sandbox runs it in-process beside its stand-ins.

#include <functional>
#include <memory>
#include <string>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "relay/config/settings.h"
#include "relay/server/http.h"
#include "relay/store/crypto.h"
#include "relay/store/store.h"

namespace kep::relayd {

namespace service {
class Service;
}

// What a program that runs the relay inside itself may add.
struct Embedding {
  // Serves every request whose path the relay does not own (the relay owns /v1/, /webhooks/,
  // /device, /linear/install, /linear/callback, /healthz, /dashboard, /metrics and /), on the
  // relay's own port. kep-sandbox answers its stand-ins' routes (/sandbox/, /linear/, /github/)
  // this way, so the one URL it prints is both kep's relay URL and its own control URL.
  // Called on one of the relay's worker threads: answer soon, or hand the Responder to a
  // thread of your own and answer from there. Unset: the relay's own 404 page.
  server::Handler fallback;
  // Asked with the user code (eight letters, no dash) each time a machine polls for a sign-in
  // that is still pending, before the relay answers: return true after deciding it (with
  // store().decideDevice) to have this poll answered with the decision. kep-sandbox approves
  // sign-ins this way without a browser. Called on a worker thread. Unset: only people decide.
  std::function<bool(const std::string& user_code)> device_polled;
  // Asked first with every request, on a worker thread: an answer it returns is sent instead
  // of the relay's own. kep-sandbox makes the relay's routes fail on request this way, for
  // tests of how kep meets a failing relay. Unset: the relay answers everything itself.
  std::function<std::optional<server::Response>(const server::Request&)> intercept;
};

class Relay {
 public:
  // Opens the store (creating the data folder and key file), then listens. Nothing listens
  // when anything before fails. An empty public URL (embedded use) becomes the bound address.
  static Result<std::unique_ptr<Relay>> start(const config::Config& cfg, Embedding embedding = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "127.0.0.1:7870"; the URL is http(s)://address.
  std::string address() const;
  std::string url() const;
  // Held polls answered empty, requests in flight given up to the shutdown grace, then closed.
  void stop();

  service::Service& service();

 private:
  struct Parts;
  explicit Relay(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// The configured store: SQLite (KEP_RELAY_DATABASE=sqlite:PATH, the default) or PostgreSQL.
Result<std::unique_ptr<store::Store>> openStore(const config::Config& cfg);

// Fails, naming the key file, when the key cannot open the Linear tokens stored with it (an
// instance given another key than the others, or a new key beside an old database).
Result<void> checkKey(store::Store& st, const crypto::Sealer& sealer, const std::string& key_file);

// Runs the relay until ctx ends. `on_ready` gets the bound address once it listens.
Result<void> run(const Context& ctx, const config::Config& cfg, const std::function<void(const std::string&)>& on_ready);

}  // namespace kep::relayd
