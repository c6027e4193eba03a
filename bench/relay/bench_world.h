#pragma once

// A relay for benchmarks: its own temporary folder, settings pointing Linear at `linear_url`,
// and an installed organization with one person, already in the store before it starts.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kep/base/log.h"
#include "relay/service/app.h"
#include "relay/service/service.h"
#include "relay/store/crypto.h"

namespace kep::relayd::bench {

struct Seeded {
  store::Id org = 0, person = 0;
};

class BenchRelay {
 public:
  // On SQLite in its folder, or on the PostgreSQL database at `postgres_url`.
  explicit BenchRelay(const std::string& linear_url, const std::string& postgres_url = "") {
    kep::log::setSink([](std::string_view) {});
    char tmpl[] = "/tmp/kep-bench-relay-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cfg.listen_port = 0;
    cfg.data_dir = dir_ / "data";
    if (postgres_url.empty()) cfg.sqlite_path = dir_ / "data/relay.sqlite";
    cfg.postgres_url = postgres_url;
    cfg.secret_key_file = dir_ / "data/secret.key";
    cfg.linear_client_id = "id";
    cfg.linear_client_secret = "secret";
    cfg.linear_webhook_secret = "hook";
    cfg.linear_url = cfg.linear_api_url = linear_url;
    cfg.linear_mcp_url = linear_url + "/mcp";
    std::filesystem::create_directories(cfg.data_dir);
    auto sealer = crypto::Sealer::fromKeyFile(cfg.secret_key_file);
    auto st = postgres_url.empty() ? store::openSqlite(cfg.sqlite_path) : store::openPostgres(postgres_url);
    if (!sealer || !st) fail("opening the relay's store");
    store_ = std::move(*st);
    const auto now = service::nowMillis();
    auto org = store_->upsertOrganization("o-bench", "Bench", "bench", now);
    if (!org) fail("seeding the organization");
    (void)store_->saveInstall(org->id, "app-user", *sealer->seal("bench-app-token", "access:o-bench"),
                              *sealer->seal("bench-refresh", "refresh:o-bench"), now + 24LL * 3600 * 1000, now);
    auto person = store_->upsertPerson(org->id, "u-bench", "Bench", "bench@bench.test", "", now);
    if (!person) fail("seeding the person");
    seeded.org = org->id;
    seeded.person = person->id;
  }
  ~BenchRelay() {
    if (relay_) relay_->stop();
    relay_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The store, for more seeding before start().
  store::Store& store() { return *store_; }

  void start() {
    store_.reset();  // the relay opens its own
    relay_ = startAnother();
    port = portOf(*relay_);
  }
  // One more instance on the same database and key (PostgreSQL), on a port of its own.
  std::unique_ptr<Relay> startAnother() {
    auto r = Relay::start(cfg);
    if (!r) fail("starting the relay: " + r.error().message());
    return std::move(*r);
  }
  static int portOf(const Relay& r) { return std::stoi(r.address().substr(r.address().rfind(':') + 1)); }

  config::Config cfg;
  Seeded seeded;
  int port = 0;

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s failed\n", what.c_str());
    std::exit(1);
  }
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Relay> relay_;
};

}  // namespace kep::relayd::bench
