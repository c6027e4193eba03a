// The relay's pure parts: routing, settings, cryptography, the poll hub.

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "relay/config/settings.h"
#include "relay/service/hub.h"
#include "relay/service/limiter.h"
#include "relay/service/routing.h"
#include "relay/store/crypto.h"
#include "support/temp_dir.h"
#include "world.h"

namespace kep::relayd::testing {
namespace {

using routing::RepoEntry;

// Which repository builds the work; which of its machines gets it, the store chooses.
TEST(Routing, Table) {
  const std::vector<RepoEntry> repos = {
      {"acme/app", "app", {"VEL"}, {"VEL"}},
      {"acme/api", "api", {"VEL", "OPS"}, {}},
      {"acme/web", "web", {"WEB"}, {}},
      {"acme/one", "", {"SOLO"}, {}},
      {"acme/x", "", {"TWO"}, {}},
      {"acme/y", "", {"TWO"}, {}},
  };
  struct Case {
    const char* name;
    std::string team;
    std::vector<std::string> labels;
    std::string repo;
    std::string how;
    std::string problem_has;
  };
  const Case cases[] = {
      {"default repository", "VEL", {}, "acme/app", "default for VEL", ""},
      {"team key in any case", "vel", {}, "acme/app", "default for VEL", ""},
      {"label beats default", "VEL", {"bug", "repo/api"}, "acme/api", "label repo/api", ""},
      {"label alias in any case", "VEL", {"Repo/API"}, "acme/api", "label Repo/API", ""},
      {"unknown alias", "VEL", {"repo/nope"}, "", "", "alias nope"},
      {"only repository of a team", "SOLO", {}, "acme/one", "only repository of SOLO", ""},
      {"several repositories, no default", "TWO", {}, "", "", "Several repositories build team TWO"},
      {"nobody builds the team", "NONE", {}, "", "", "No repository builds team NONE"},
      {"no team, no label", "", {}, "", "", "no team"},
  };
  for (const auto& c : cases) {
    auto r = routing::chooseRepository({c.team, c.labels}, repos);
    EXPECT_EQ(r.repo, c.repo) << c.name;
    EXPECT_EQ(r.how, c.how) << c.name;
    EXPECT_FALSE(r.resolved) << c.name;
    if (c.problem_has.empty()) {
      EXPECT_EQ(r.problem, "") << c.name;
    } else {
      EXPECT_NE(r.problem.find(c.problem_has), std::string::npos) << c.name << ": " << r.problem;
    }
  }
  // A repository with a machine settles the route on it; one without says what to do.
  auto r = routing::chooseRepository({"SOLO", {}}, repos);
  routing::settleMachine(r, 0, "");
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.problem, "No machine builds acme/one yet: run `kep start` in a clone of it.");
  r = routing::chooseRepository({"SOLO", {}}, repos);
  routing::settleMachine(r, 7, "box-g");
  EXPECT_TRUE(r.resolved);
  EXPECT_EQ(r.machine_id, 7);
  EXPECT_EQ(r.machine_name, "box-g");
  EXPECT_EQ(r.problem, "");
  // Work that found no repository finds no machine either.
  r = routing::chooseRepository({"NONE", {}}, repos);
  routing::settleMachine(r, 7, "box-g");
  EXPECT_FALSE(r.resolved);
}

TEST(Settings, ProblemsAreOneLineEach) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;  // each a substring of one problem line, in order
  };
  const std::map<std::string, std::string> good = {{"KEP_RELAY_PUBLIC_URL", "https://relay.acme.test/"},
                                                   {"KEP_RELAY_DATA_DIR", "/tmp/relay-data"},
                                                   {"LINEAR_CLIENT_ID", "id"},
                                                   {"LINEAR_CLIENT_SECRET", "s3cret-value"},
                                                   {"LINEAR_WEBHOOK_SECRET", "w"}};
  auto with = [&](std::map<std::string, std::string> changes) {
    auto m = good;
    for (auto& [k, v] : changes) {
      if (v == "<unset>") m.erase(k);
      else m[k] = v;
    }
    return m;
  };
  const Case cases[] = {
      {"all good", good, {}},
      {"missing required", with({{"KEP_RELAY_PUBLIC_URL", "<unset>"}, {"LINEAR_CLIENT_SECRET", "<unset>"}}),
       {"KEP_RELAY_PUBLIC_URL is required", "LINEAR_CLIENT_SECRET is required"}},
      {"bad url", with({{"KEP_RELAY_PUBLIC_URL", "ftp://x"}}), {"KEP_RELAY_PUBLIC_URL: \"ftp://x\" is not"}},
      {"bad listen", with({{"KEP_RELAY_LISTEN", "localhost"}}), {"KEP_RELAY_LISTEN"}},
      {"bad port", with({{"KEP_RELAY_LISTEN", "127.0.0.1:99999"}}), {"KEP_RELAY_LISTEN"}},
      {"bad hold", with({{"KEP_RELAY_POLL_HOLD", "soon"}}), {"KEP_RELAY_POLL_HOLD: \"soon\" is not a duration"}},
      {"zero ttl", with({{"KEP_RELAY_LEASE_TTL", "0s"}}), {"KEP_RELAY_LEASE_TTL"}},
      {"tls half", with({{"KEP_RELAY_TLS_CERT", "/etc/hostname"}}), {"go together"}},
      {"unknown database", with({{"KEP_RELAY_DATABASE", "mysql://u:pw@db"}}), {"expected sqlite:PATH"}},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    auto got = config::load([&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    }, {}, config::Need::Serve);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().front();
      EXPECT_EQ(got->public_url, "https://relay.acme.test") << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    ASSERT_EQ(got.error().size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NE(got.error()[i].find(c.want[i]), std::string::npos) << c.name << ": " << got.error()[i];
      // No problem line ever shows a secret or a database password.
      EXPECT_EQ(got.error()[i].find("s3cret"), std::string::npos) << c.name;
      EXPECT_EQ(got.error()[i].find("pw"), std::string::npos) << c.name;
    }
  }
}

// KEP_RELAY_DATABASE picks the store; a PostgreSQL URL's password is never repeated, not when
// the URL is malformed nor when its server cannot be reached.
TEST(Settings, APostgresUrlChoosesPostgreSQLAndItsPasswordStaysUnsaid) {
  for (const char* url : {"postgres://u:pw@db.internal/relay", "postgresql://u:pw@db.internal:5433/relay"}) {
    std::map<std::string, std::string> env = {{"KEP_RELAY_DATABASE", url}, {"KEP_RELAY_DATA_DIR", "/tmp/x"}};
    auto got = config::load([&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    }, {}, config::Need::Database);
    ASSERT_TRUE(got.has_value()) << url;
    EXPECT_EQ(got->postgres_url, url);
    EXPECT_EQ(got->sqlite_path, "");
  }
  struct Case {
    const char* url;
    const char* want;
  };
  for (const Case& c : {Case{"postgresql://u:pw-secret@[::1/relay", "is not a PostgreSQL URL"},
                        Case{"postgresql://u:pw-secret@127.0.0.1:1/relay?connect_timeout=5",
                             "the PostgreSQL database \"relay\" on 127.0.0.1:1"}}) {
    auto st = store::openPostgres(c.url);
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().message().find("pw-secret"), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().message().find('\n'), std::string::npos) << st.error().message();
  }
}

TEST(Settings, EnvironmentWinsOverTheFileAndDurationsParse) {
  std::map<std::string, std::string> env = {{"KEP_RELAY_POLL_HOLD", "3s"}};
  envfile::Map file = {{"KEP_RELAY_POLL_HOLD", "9s"},          {"KEP_RELAY_LEASE_TTL", "1h30m"},
                       {"KEP_RELAY_PUBLIC_URL", "http://r:1"}, {"KEP_RELAY_DATA_DIR", "/tmp/x"},
                       {"LINEAR_CLIENT_ID", "a"},              {"LINEAR_CLIENT_SECRET", "b"},
                       {"LINEAR_WEBHOOK_SECRET", "c"},         {"KEP_RELAY_LISTEN", "[::1]:0"}};
  auto got = config::load([&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }, file, config::Need::Serve);
  ASSERT_TRUE(got.has_value()) << got.error().front();
  EXPECT_EQ(got->poll_hold, std::chrono::seconds(3));
  EXPECT_EQ(got->lease_ttl, std::chrono::minutes(90));
  EXPECT_EQ(got->listen_host, "::1");
  EXPECT_EQ(got->sqlite_path, "/tmp/x/relay.sqlite");
  EXPECT_EQ(got->secret_key_file, "/tmp/x/secret.key");
  EXPECT_FALSE(got->https());
  for (const char* bad : {"", "s", "5x", "-5s", "1.2.3s", "0"}) EXPECT_FALSE(config::parseDuration(bad)) << bad;
  EXPECT_EQ(config::parseDuration("250ms"), std::chrono::milliseconds(250));
  EXPECT_EQ(config::parseDuration("25"), std::chrono::seconds(25));
}

TEST(Crypto, KnownVectors) {
  // RFC 7636, appendix B.
  EXPECT_EQ(crypto::pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // GitHub's documented webhook signature example.
  EXPECT_EQ(crypto::hmacSha256Hex("It's a Secret to Everybody", "Hello, World!"),
            "757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17");
  EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::randomHex(32).size(), 64u);
  EXPECT_NE(crypto::randomHex(32), crypto::randomHex(32));
}

TEST(Crypto, SealedTokensOpenOnlyWithTheirKeyAndContext) {
  kep::testing::TempDir dir;
  const std::string path = dir / "keys/secret.key";
  auto a = crypto::Sealer::fromKeyFile(path);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = crypto::Sealer::fromKeyFile(path);  // the same key, read back
  ASSERT_TRUE(again.has_value());
  auto sealed = a->seal("lin_oauth_secret", "access:o-acme");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->find("lin_oauth_secret"), std::string::npos);
  EXPECT_EQ(again->open(*sealed, "access:o-acme").value_or(""), "lin_oauth_secret");
  EXPECT_FALSE(a->open(*sealed, "access:o-globex").has_value());
  auto other = crypto::Sealer::fromKeyFile(dir / "other.key");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->open(*sealed, "access:o-acme").has_value());
  std::string tampered = *sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(a->open(tampered, "access:o-acme").has_value());
  // A key others may read is refused rather than used.
  ::chmod(path.c_str(), 0644);
  auto loose = crypto::Sealer::fromKeyFile(path);
  ASSERT_FALSE(loose.has_value());
  EXPECT_NE(loose.error().message().find("chmod 600"), std::string::npos);
}

TEST(PollHub, WakesOnNewsExpiresAtDeadlineAndClosesEverything) {
  service::PollHub hub;
  std::atomic<int> woke{0}, expired{0};
  const auto far = Clock::now() + std::chrono::minutes(5);
  hub.park(7, hub.mark(), far, [&] { ++woke; }, [&] { ++expired; });
  hub.park(7, hub.mark(), far, [&] { ++woke; }, [&] { ++expired; });
  hub.park(8, hub.mark(), far, [&] { ++woke; }, [&] { ++expired; });
  EXPECT_EQ(hub.parked(), 3u);
  hub.notify(7);
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(hub.parked(), 1u);
  // News that landed between taking the mark and parking is not missed; news for another
  // machine in between does not wake it.
  const auto seen = hub.mark();
  hub.notify(12);
  hub.notify(9);
  hub.notify(13);
  hub.park(9, seen, far, [&] { ++woke; }, [&] { ++expired; });
  EXPECT_EQ(woke.load(), 3);
  const auto later = hub.mark();
  hub.notify(12);
  hub.park(9, later, far, [&] { ++woke; }, [&] { ++expired; });
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(hub.parked(), 2u);
  hub.notify(9);
  EXPECT_EQ(woke.load(), 4);
  // A short deadline expires by itself.
  hub.park(10, hub.mark(), Clock::now() + std::chrono::milliseconds(20), [&] { ++woke; }, [&] { ++expired; });
  EXPECT_TRUE(waitUntil([&] { return expired.load() == 1; }));
  hub.close();
  EXPECT_EQ(expired.load(), 2);  // machine 8's poll, answered by the close
  hub.park(11, 0, far, [&] { ++woke; }, [&] { ++expired; });
  EXPECT_EQ(expired.load(), 3);
  EXPECT_EQ(woke.load(), 4);
}

TEST(FailureLimiter, BlocksAfterMaxFailuresInTheWindow) {
  service::FailureLimiter lim(5, std::chrono::minutes(1));
  auto t = Clock::now();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(lim.blocked("10.0.0.1", t));
    lim.fail("10.0.0.1", t + std::chrono::seconds(i));
  }
  auto wait = lim.blocked("10.0.0.1", t + std::chrono::seconds(10));
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*wait).count(), 50);
  EXPECT_FALSE(lim.blocked("10.0.0.2", t));
  EXPECT_FALSE(lim.blocked("10.0.0.1", t + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace kep::relayd::testing
