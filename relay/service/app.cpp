#include "relay/service/app.h"

#include "kep/base/fs.h"
#include "kep/base/http.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "relay/server/server.h"
#include "relay/service/service.h"

namespace kep::relayd {

struct Relay::Parts {
  config::Config cfg;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<server::WorkerPool> pool;
  std::unique_ptr<service::Service> service;
  std::unique_ptr<server::Server> server;
  bool stopped = false;
};

Result<std::unique_ptr<store::Store>> openStore(const config::Config& cfg) {
  if (!cfg.postgres_url.empty()) return store::openPostgres(cfg.postgres_url);
  return store::openSqlite(cfg.sqlite_path);
}

Result<void> checkKey(store::Store& st, const crypto::Sealer& sealer, const std::string& key_file) {
  auto orgs = st.organizations();
  if (!orgs) return fail(orgs.error());
  for (const store::Organization& o : *orgs) {
    if (o.access_token.empty()) continue;
    if (!sealer.open(o.access_token, "access:" + o.linear_id)) {
      return failf(
          "the key in {} cannot read the Linear tokens stored for {}: every relay on this database needs the same "
          "KEP_RELAY_SECRET_KEY_FILE",
          text::quote(key_file), text::quote(o.name.empty() ? o.linear_id : o.name));
    }
  }
  return {};
}

Relay::Relay(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Relay::~Relay() { stop(); }

Result<std::unique_ptr<Relay>> Relay::start(const config::Config& cfg, Embedding embedding) {
  auto parts = std::make_unique<Parts>();
  parts->cfg = cfg;
  const config::Config& c = parts->cfg;
  server::raiseOpenFilesLimit();
  http::GlobalInit();
  if (auto r = fs::mkdirAll(c.data_dir, 0700); !r) return fail(wrap(r.error(), "creating the data folder"));
  auto sealer = crypto::Sealer::fromKeyFile(c.secret_key_file);
  if (!sealer) return fail(sealer.error());
  auto st = openStore(c);
  if (!st) return fail(st.error());
  if (auto r = checkKey(**st, *sealer, c.secret_key_file); !r) return fail(r.error());
  parts->store = std::move(*st);
  server::Options o;
  o.host = c.listen_host;
  o.port = c.listen_port;
  o.tls_cert = c.tls_cert;
  o.tls_key = c.tls_key;
  o.header_timeout = c.header_timeout;
  o.idle_timeout = c.idle_timeout;
  o.threads = c.io_threads;
  auto srv = server::Server::listen(o);
  if (!srv) return fail(srv.error());
  parts->server = std::move(*srv);
  // Embedded (kep-sandbox, tests) without a public URL: the relay is reached where it listens.
  if (parts->cfg.public_url.empty()) {
    parts->cfg.public_url = (c.tls() ? "https://" : "http://") + parts->server->address();
  }
  parts->pool = std::make_unique<server::WorkerPool>(c.workers);
  parts->service = std::make_unique<service::Service>(c, *parts->store, std::move(*sealer), *parts->pool);
  auto* svc = parts->service.get();
  if (embedding.fallback) svc->setFallback(std::move(embedding.fallback));
  if (embedding.device_polled) svc->setDevicePolled(std::move(embedding.device_polled));
  if (embedding.intercept) svc->setIntercept(std::move(embedding.intercept));
  parts->server->serve([svc](server::Request req, server::Responder reply) { svc->handle(std::move(req), std::move(reply)); });
  auto relay = std::unique_ptr<Relay>(new Relay(std::move(parts)));
  kep::log::printf("[relay] listening on {} (public URL {})", relay->url(), relay->parts_->cfg.public_url);
  return relay;
}

std::string Relay::address() const { return parts_->server->address(); }

std::string Relay::url() const { return (parts_->cfg.tls() ? "https://" : "http://") + address(); }

service::Service& Relay::service() { return *parts_->service; }

void Relay::stop() {
  if (!parts_ || parts_->stopped) return;
  parts_->stopped = true;
  parts_->service->shutdown();
  parts_->server->stop(parts_->cfg.shutdown_grace);
  parts_->pool->stop();
  parts_->server.reset();
  parts_->service.reset();
  parts_->store.reset();
}

Result<void> run(const Context& ctx, const config::Config& cfg, const std::function<void(const std::string&)>& on_ready) {
  auto relay = Relay::start(cfg);
  if (!relay) return fail(relay.error());
  if (on_ready) on_ready((*relay)->address());
  ctx.wait();
  kep::log::line("[relay] shutting down");
  (*relay)->stop();
  return {};
}

}  // namespace kep::relayd
