// Several relays on one PostgreSQL database: leases, event streams and wake-ups across
// instances, restores, outages, device sign-in across instances, and the shared key. Each
// test gets a new database on a throwaway cluster (pg_cluster.h).

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kep/base/fs.h"
#include "pg_database.h"
#include "relay/service/service.h"
#include "relay/store/crypto.h"
#include "relay/store/pg.h"
#include "relay/store/store.h"
#include "support/log_capture.h"
#include "world.h"

namespace kep::relayd::testing {
namespace {

using store::Id;

// How long a test waits for something that must happen: long, since the cluster shares a
// loaded machine; the check stops as soon as it holds.
constexpr auto kPatience = std::chrono::seconds(90);

// Machines' news as a store's listeners hear it.
class Heard {
 public:
  explicit Heard(store::Store& st) : st_(st) {
    sub_ = st.notifier().subscribe([this](std::int64_t m) {
      std::lock_guard lock(mu_);
      machines_.push_back(m);
    });
  }
  ~Heard() { st_.notifier().unsubscribe(sub_); }
  bool has(std::int64_t m) {
    std::lock_guard lock(mu_);
    return std::find(machines_.begin(), machines_.end(), m) != machines_.end();
  }
  void clear() {
    std::lock_guard lock(mu_);
    machines_.clear();
  }

 private:
  store::Store& st_;
  std::uint64_t sub_ = 0;
  std::mutex mu_;
  std::vector<std::int64_t> machines_;
};

class PgStores : public ::testing::Test {
 protected:
  void SetUp() override {
    newPgDatabase(&cluster_, &url_);
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 3; ++i) {
      auto s = store::openPostgres(url_);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      st_.push_back(std::move(*s));
    }
    org_ = st_[0]->upsertOrganization("o-acme", "Acme", "acme", 1)->id;
    bob_ = st_[0]->upsertPerson(org_, "u-bob", "Bob", "bob@acme.test", "", 1)->id;
  }
  Id machine(const std::string& name, store::Millis seen = 1'000'000) {
    auto id = st_[0]->createMachine(org_, bob_, "hash-" + name, seen);
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(st_[0]->hello(*id, name, "acme/app", "1", "VEL", seen).has_value());
    return *id;
  }

  PgCluster* cluster_ = nullptr;
  std::string url_;
  std::vector<std::unique_ptr<store::Store>> st_;  // three relays' stores on one database
  Id org_ = 0, bob_ = 0;
};

TEST_F(PgStores, ALeaseIsGrantedOnceHoweverManyInstancesRace) {
  constexpr int kMachines = 6, kRefs = 30;
  std::vector<Id> ms;
  for (int i = 0; i < kMachines; ++i) ms.push_back(machine("box-" + std::to_string(i)));
  std::atomic<int> errors{0};
  std::vector<std::vector<int>> wins(kMachines, std::vector<int>(kRefs, 0));
  std::vector<std::thread> threads;
  for (int i = 0; i < kMachines; ++i) {
    threads.emplace_back([&, i] {
      store::Store& st = *st_[static_cast<std::size_t>(i) % st_.size()];
      for (int r = 0; r < kRefs; ++r) {
        auto c = st.claimLease(org_, "VEL-" + std::to_string(r), ms[i], 1'000'001, 0);
        if (!c) {
          ++errors;
          ADD_FAILURE() << c.error().message();
          continue;
        }
        if (c->granted) wins[i][r] = 1;
        else EXPECT_NE(c->lease.machine_id, ms[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  for (int r = 0; r < kRefs; ++r) {
    int n = 0;
    for (int i = 0; i < kMachines; ++i) n += wins[i][r];
    EXPECT_EQ(n, 1) << "VEL-" << r;
  }
}

// Writers on two instances append to one machine's stream while a poller on a third follows
// it with its cursor: the poller must see every event, in id order. Ids taken in concurrent
// transactions commit out of order; a cursor that passed an uncommitted id would skip it.
TEST_F(PgStores, APollerFollowingAStreamWrittenByOtherInstancesMissesNothing) {
  const Id m = machine("box-a");
  constexpr int kWriters = 4, kEach = 60;
  std::atomic<int> writing{kWriters};
  std::mutex mu;
  std::set<Id> appended;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      store::Store& st = *st_[static_cast<std::size_t>(w % 2)];
      Id last = 0;
      for (int i = 0; i < kEach; ++i) {
        auto id = st.appendEvent(org_, m, "merged", "{}", i);
        if (!id) {
          ADD_FAILURE() << id.error().message();
          break;
        }
        EXPECT_GT(*id, last);  // one writer's ids increase
        last = *id;
        std::lock_guard lock(mu);
        appended.insert(*id);
      }
      --writing;
    });
  }
  std::vector<Id> seen;
  Id cursor = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (bool last_round = false; std::chrono::steady_clock::now() < give_up;) {
    last_round = writing.load() == 0;
    auto rows = st_[2]->eventsAfter(m, cursor, 100);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    for (const auto& r : *rows) {
      EXPECT_GT(r.id, cursor);
      cursor = r.id;
      seen.push_back(r.id);
    }
    if (last_round && rows->empty()) break;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(seen.size(), appended.size());
  EXPECT_EQ(std::set<Id>(seen.begin(), seen.end()), appended);
}

// The same race made certain: another writer holds the machine's event lock (as an append of
// its own does until its commit) when this one starts. An append that drew its id before
// waiting would hold a lower id than the holder's event, which commits first: a cursor that
// passed the holder's event would skip the append's for good.
TEST_F(PgStores, AnAppendDrawsItsIdOnlyOnceItHoldsTheMachinesLock) {
  const Id m = machine("box-a");
  auto holder = store::pg::Connection::open(url_);
  auto watcher = store::pg::Connection::open(url_);
  ASSERT_TRUE(holder.has_value() && watcher.has_value());
  ASSERT_TRUE(holder->exec(fmt::format("BEGIN; SELECT pg_advisory_xact_lock(1801807217, {})", m).c_str()));
  auto waiting = std::async(std::launch::async, [&] { return st_[0]->appendEvent(org_, m, "merged", "{}", 1); });
  bool blocked = false;
  for (auto give_up = std::chrono::steady_clock::now() + kPatience; !blocked && std::chrono::steady_clock::now() < give_up;) {
    auto r = watcher->exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    blocked = r->number(0, 0) > 0;
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(blocked) << "the append never waited for the machine's lock";
  auto held = holder->exec(
      fmt::format("INSERT INTO events(org_id, machine_id, kind, body, at) VALUES ({}, {}, 'merged', '{{}}', 0) "
                  "RETURNING id",
                  org_, m)
          .c_str());
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_TRUE(holder->exec("COMMIT"));
  auto appended = waiting.get();
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  EXPECT_GT(*appended, held->number(0, 0));
}

TEST_F(PgStores, EventIdsNeverGoBackwardsAfterARestoreFromABackup) {
  const Id m = machine("box-a");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(st_[0]->appendEvent(org_, m, "merged", "{}", i).has_value());
  const std::string dump = cluster_->folder() + "/backup.dump";
  ASSERT_TRUE(cluster_->run("pg_dump", "-Fc -f " + dump + " '" + url_ + "'"));
  Id newest = 0;
  for (int i = 0; i < 3; ++i) newest = *st_[0]->appendEvent(org_, m, "merged", "{}", i);
  st_.clear();

  // The backup comes back in a database of its own, as after losing the first.
  std::string why;
  const std::string restored = cluster_->newDatabase(&why);
  ASSERT_FALSE(restored.empty()) << why;
  ASSERT_TRUE(cluster_->run("pg_restore", "--no-owner -d '" + restored + "' " + dump));
  auto st = store::openPostgres(restored);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto kept = (*st)->lastEvents(m, 100);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 3u);  // the backup's events, and not the three after it
  EXPECT_LT(kept->back().id, newest);
  // A machine whose cursor reached `newest` before the restore still gets the next event.
  auto next = (*st)->appendEvent(org_, m, "merged", "{}", 9);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_GT(*next, newest);
  auto got = (*st)->eventsAfter(m, newest, 100);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().id, *next);
}

TEST_F(PgStores, NewsOnOneInstanceWakesListenersOnAnother) {
  const Id a = machine("box-a"), b = machine("box-b");
  Heard heard(*st_[1]);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(st_[0]->appendEvent(org_, a, "delegated", "{}", 1).has_value());
  ASSERT_TRUE(waitUntil([&] { return heard.has(a); }, kPatience));
  std::printf("an event reached the other instance's listener in %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_FALSE(heard.has(b));
  // Sign-in changes travel too: a revocation names the machine, a suspension everyone (0).
  ASSERT_TRUE(st_[2]->revokeMachine(b, 2).value_or(false));
  EXPECT_TRUE(waitUntil([&] { return heard.has(b); }, kPatience));
  ASSERT_EQ(st_[0]->setSuspended("BOB@acme.test", true).value_or(0), 1);
  EXPECT_TRUE(waitUntil([&] { return heard.has(0); }, kPatience));
}

// Announcements leave after their events commit, several together: every event of a burst
// from many threads (appends and delegations, whose event goes with the claim) is announced
// once, with its machine and id, to any connection listening on the database.
TEST_F(PgStores, EveryEventOfABurstIsAnnouncedOnce) {
  auto listener = store::pg::Connection::open(url_);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  ASSERT_TRUE(listener->exec("LISTEN kep_relay").has_value());
  std::vector<Id> machines;
  for (int i = 0; i < 8; ++i) machines.push_back(machine("box-" + std::to_string(i)));
  std::mutex mu;
  std::multiset<std::pair<Id, Id>> appended;
  std::atomic<int> failures{0};
  auto note = [&](Id m, Id id) {
    std::lock_guard lock(mu);
    appended.emplace(m, id);
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const Id m = machines[static_cast<std::size_t>((t + i) % 8)];
        auto id = st_[static_cast<std::size_t>(t % 2)]->appendEvent(org_, m, "merged", "{}", i);
        if (id) note(m, *id); else ++failures;
      }
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      const store::WorkEvent ev{"delegated", "{}", i, "", "", "", ""};
      auto got = st_[0]->claimForWork(org_, "acme/app", 0, "VEL-" + std::to_string(i), 2'000'000 + i, 0, &ev);
      if (got && got->machine && got->event_id != 0) note(got->claim.lease.machine_id, got->event_id); else ++failures;
    }
  });
  for (auto& w : writers) w.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(appended.size(), 120u);

  std::multiset<std::pair<Id, Id>> announced;
  for (auto give_up = std::chrono::steady_clock::now() + kPatience;
       announced.size() < appended.size() && std::chrono::steady_clock::now() < give_up;) {
    pollfd fd{listener->socket(), POLLIN, 0};
    ::poll(&fd, 1, 100);
    ASSERT_EQ(PQconsumeInput(listener->get()), 1);
    while (PGnotify* n = PQnotifies(listener->get())) {
      // instance:machine:event
      const std::string payload = n->extra;
      PQfreemem(n);
      const auto first = payload.find(':'), second = payload.rfind(':');
      ASSERT_NE(first, second) << payload;
      announced.emplace(std::stoll(payload.substr(first + 1, second - first - 1)), std::stoll(payload.substr(second + 1)));
    }
  }
  EXPECT_EQ(announced, appended);
}

// An event whose notification never came (written here without one, as when the listening
// connection was down at its commit) is still found by the periodic check.
TEST_F(PgStores, AnEventWithoutItsNotificationIsFoundByTheCheck) {
  const Id a = machine("box-a");
  Heard heard(*st_[1]);
  ASSERT_TRUE(st_[0]->appendEvent(org_, a, "delegated", "{}", 1).has_value());
  ASSERT_TRUE(waitUntil([&] { return heard.has(a); }, kPatience));
  heard.clear();
  ASSERT_EQ(PgCluster::exec(url_, "INSERT INTO events(org_id, machine_id, kind, body, at) VALUES (" +
                                      std::to_string(org_) + ", " + std::to_string(a) + ", 'merged', '{}', 2)"),
            "");
  EXPECT_TRUE(waitUntil([&] { return heard.has(a); }, kPatience));
}

TEST_F(PgStores, AnOutageFailsCallsLogsOnceAndRecoversByItself) {
  const Id a = machine("box-a");
  Heard heard(*st_[1]);
  kep::testing::LogCapture log;
  cluster_->stop();
  for (int i = 0; i < 20; ++i) {
    auto r = st_[0]->appendEvent(org_, a, "merged", "{}", i);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), store::ErrUnavailable)) << r.error().message();
    EXPECT_FALSE(st_[1]->ping().has_value());
  }
  // No password or URL in what is said.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("kep-test-cluster"), std::string::npos) << l;
  auto lines = log.lines();
  // One store's outage is one line (each store here stands for an instance of its own).
  EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("requests answer 503") != std::string::npos; }),
            static_cast<long>(st_.size()));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("still out of reach") != std::string::npos; }),
            0);
  ASSERT_TRUE(cluster_->start());
  EXPECT_TRUE(waitUntil([&] { return st_[0]->ping().has_value(); }, kPatience));
  EXPECT_TRUE(log.contains("the database answers again"));
  // The listener came back too: news from another instance wakes this one again.
  heard.clear();
  EXPECT_TRUE(waitUntil(
      [&] {
        (void)st_[0]->appendEvent(org_, a, "merged", "{}", 99);
        return heard.has(a);
      },
      kPatience));
}

// Whole relays on one database, reached over HTTP.
class PgRelays : public RelayWorld {
 protected:
  void SetUp() override {
    RelayWorld::SetUp();
    onPostgres(&cluster_);
    if (IsSkipped() || HasFatalFailure()) return;
    first_ = base_;
  }
  void TearDown() override {
    others_.clear();
    RelayWorld::TearDown();
  }
  // Another relay on the same database with the same key.
  Relay& another() {
    auto r = Relay::start(cfg_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    others_.push_back(std::move(*r));
    return *others_.back();
  }
  // Sends the world's calls to a relay.
  void use(const std::string& url) { base_ = url; }

  PgCluster* cluster_ = nullptr;
  std::string first_;
  std::vector<std::unique_ptr<Relay>> others_;
};

TEST_F(PgRelays, AHeldPollWakesForAnEventWrittenByAnotherInstance) {
  Relay& b = another();
  install(bob());
  const std::string tok = signIn(bob());
  auto ms = relay_->service().store().machines(0, false);
  ASSERT_EQ(ms->size(), 1u);
  const Id m = ms->at(0).machine.id, org = ms->at(0).machine.org_id;
  use(b.url());
  auto poll = std::async(std::launch::async, [&] { return call("GET", "/v1/events?after=0", tok); });
  ASSERT_TRUE(waitUntil([&] { return b.service().hub().parked() == 1; }, kPatience));
  protocol::Event ev;
  ev.Kind = "delegated";
  ev.Issue = "VEL-7";
  ev.IssueID = "i-7";
  ev.At = std::chrono::system_clock::now();
  auto id = relay_->service().appendEvent(org, m, ev);
  ASSERT_TRUE(id.has_value());
  Reply got = poll.get();
  ASSERT_EQ(got.status, 200) << got.raw;
  ASSERT_EQ(got.body["events"].size(), 1u);
  EXPECT_EQ(got.body["events"][0]["id"], *id);
  EXPECT_EQ(got.body["events"][0]["issue"], "VEL-7");
}

TEST_F(PgRelays, DeviceSignInStartedOnOneInstanceIsApprovedAndPolledOnOthers) {
  Relay& b = another();
  Relay& c = another();
  install(bob());
  linear_->signIn(ann());
  Reply started = call("POST", "/v1/device", "", "{}");  // on the first
  ASSERT_EQ(started.status, 200) << started.raw;
  const std::string device = started.body.value("deviceCode", ""), code = started.body.value("userCode", "");
  std::string page_url = started.body.value("verificationUrl", "");
  ASSERT_EQ(page_url.rfind(first_, 0), 0u) << page_url;
  page_url = b.url() + page_url.substr(first_.size());
  Browser browser;
  Page page = browser.get(page_url);
  ASSERT_EQ(page.status, 200) << page.body;
  ASSERT_NE(page.body.find("ann@acme.test"), std::string::npos) << page.body;
  Page done = browser.post(b.url() + "/device", {{"code", code}, {"csrf", csrfOf(page.body)}, {"decision", "approve"}});
  ASSERT_EQ(done.status, 200) << done.body;
  use(c.url());
  Reply tok = call("POST", "/v1/device/token", "", json{{"deviceCode", device}}.dump());
  ASSERT_EQ(tok.body.value("status", ""), "approved") << tok.raw;
  const std::string token = tok.body.value("token", "");
  // Handed out once: asking again, anywhere, gets no second token.
  use(first_);
  Reply again = call("POST", "/v1/device/token", "", json{{"deviceCode", device}}.dump());
  EXPECT_NE(again.body.value("status", ""), "approved") << again.raw;
  Reply me = call("GET", "/v1/me", token);
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body.dump().find("ann@acme.test") != std::string::npos, true) << me.raw;
}

TEST_F(PgRelays, LeasesOverHttpAreGrantedOnceAcrossInstances) {
  Relay& b = another();
  install(bob());
  const std::string ta = signIn(bob()), tb = signIn(ann());
  hello(ta, "acme/app", "box-a");
  hello(tb, "acme/app", "box-b");
  constexpr int kRefs = 15;
  auto claim = [&](const std::string& url, const std::string& tok) {
    std::vector<int> won;
    httplib::Client cli(url.substr(url.find("://") + 3));
    cli.set_read_timeout(60);
    for (int r = 0; r < kRefs; ++r) {
      auto res = cli.Post("/v1/leases/VEL-" + std::to_string(r), {{"Authorization", "Bearer " + tok}}, "{}",
                          "application/json");
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
      won.push_back(res && json::parse(res->body, nullptr, false).value("granted", false) ? 1 : 0);
    }
    return won;
  };
  auto on_a = std::async(std::launch::async, claim, first_, ta);
  auto on_b = std::async(std::launch::async, claim, b.url(), tb);
  const auto wa = on_a.get(), wb = on_b.get();
  for (int r = 0; r < kRefs; ++r) EXPECT_EQ(wa[r] + wb[r], 1) << "VEL-" << r;
}

TEST_F(PgRelays, AnInstanceWhoseKeyCannotReadTheStoredTokensRefusesToStart) {
  install(bob());
  config::Config other = cfg_;
  other.secret_key_file = *dir_ / "other/secret.key";  // a new key, made on the spot
  auto r = Relay::start(other);
  ASSERT_FALSE(r.has_value());
  const std::string msg = r.error().message();
  EXPECT_NE(msg.find("cannot read the Linear tokens stored for \"Acme\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("KEP_RELAY_SECRET_KEY_FILE"), std::string::npos) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  // The same key, copied, is fine.
  ASSERT_TRUE(fs::mkdirAll(*dir_ / "copy", 0700).has_value());
  ASSERT_TRUE(fs::writeFileAtomic(*dir_ / "copy/secret.key", *fs::readFile(cfg_.secret_key_file), 0600).has_value());
  other.secret_key_file = *dir_ / "copy/secret.key";
  auto same = Relay::start(other);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  (*same)->stop();
}

// Linear may deliver a webhook again, and behind a load balancer the copy reaches another
// instance, possibly while the first is still handling it.
TEST_F(PgRelays, AWebhookDeliveredToTwoInstancesAtOnceMakesOneEvent) {
  stop();
  cfg_.poll_hold = std::chrono::milliseconds(50);
  start();
  Relay& b = another();
  install(bob());
  const std::string tok = signIn(bob());
  hello(tok, "acme/app", "box-a", "VEL");
  ASSERT_EQ(call("GET", "/v1/events?after=0", tok).status, 200);
  auto deliver = [&](const std::string& base, const std::string& delivery, const std::string& body) {
    httplib::Client cli(base);
    cli.set_read_timeout(60);
    httplib::Headers h{{"Linear-Signature", crypto::hmacSha256Hex(cfg_.linear_webhook_secret, body)},
                       {"Linear-Event", "AgentSessionEvent"},
                       {"Linear-Delivery", delivery}};
    auto res = cli.Post("/webhooks/linear", h, body, "application/json");
    return res ? res->status : 0;
  };
  constexpr int kSessions = 6;
  for (int i = 1; i <= kSessions; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    linear_->addIssue("i-" + n, "VEL-" + n, "VEL");
    const std::string body = sessionCreated("s-" + n, "i-" + n, "VEL-" + n, "VEL").dump();
    auto one = std::async(std::launch::async, [&] { return deliver(base_, "d-" + n, body); });
    auto two = std::async(std::launch::async, [&] { return deliver(b.url(), "d-" + n, body); });
    EXPECT_EQ(one.get(), 200);
    EXPECT_EQ(two.get(), 200);
  }
  std::vector<json> evs;
  ASSERT_TRUE(waitUntil([&] { return (evs = eventsOf(tok)).size() >= kSessions; }, kPatience));
  std::multiset<std::string> issues;
  for (const auto& e : evs) issues.insert(e.value("issue", ""));
  EXPECT_EQ(issues.size(), static_cast<std::size_t>(kSessions));
  for (int i = 1; i <= kSessions; ++i) EXPECT_EQ(issues.count("VEL-" + std::to_string(i)), 1u) << i;
}

TEST_F(PgRelays, RequestsAnswer503WhileTheDatabaseIsDownAndRecoverAfter) {
  install(bob());
  const std::string tok = signIn(bob());
  cluster_->stop();
  EXPECT_EQ(call("GET", "/v1/me", tok).status, 503);
  EXPECT_EQ(call("GET", "/healthz", "").status, 503);
  EXPECT_EQ(call("POST", "/v1/device", "", "{}").status, 503);
  ASSERT_TRUE(cluster_->start());
  EXPECT_TRUE(waitUntil([&] { return call("GET", "/v1/me", tok).status == 200; }, kPatience));
  EXPECT_EQ(call("GET", "/healthz", "").status, 200);
}

}  // namespace
}  // namespace kep::relayd::testing
