// The store on SQLite and on PostgreSQL (the same tests for both): schema versions, the lease
// race, event ids, the registry.

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "pg_database.h"
#include "kep/base/text.h"
#include "kep/protocol/json.h"
#include "relay/store/store.h"
#include "support/temp_dir.h"

namespace kep::relayd::testing {
namespace {

using store::Id;

class StoreTest : public ::testing::TestWithParam<Db> {
 protected:
  void SetUp() override {
    newTestStore(GetParam(), dir_ / "relay.sqlite", &url_, &st_);
    if (IsSkipped() || HasFatalFailure()) return;
    auto org = st_->upsertOrganization("o-acme", "Acme", "acme", 1);
    ASSERT_TRUE(org.has_value());
    org_ = org->id;
    auto other = st_->upsertOrganization("o-globex", "Globex", "globex", 1);
    ASSERT_TRUE(other.has_value());
    other_ = other->id;
    auto p = st_->upsertPerson(org_, "u-bob", "Bob", "bob@acme.test", "", 1);
    ASSERT_TRUE(p.has_value());
    bob_ = p->id;
  }
  Id machine(const std::string& name, store::Millis seen = 1000, Id org = 0) {
    static int n = 0;
    auto id = st_->createMachine(org == 0 ? org_ : org, bob_, "hash-" + std::to_string(++n), seen);
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(st_->hello(*id, name, "acme/app", "1", "VEL", seen).has_value());
    return *id;
  }
  Result<std::unique_ptr<store::Store>> open() {
    return GetParam() == Db::SQLite ? store::openSqlite(dir_ / "relay.sqlite") : store::openPostgres(url_);
  }
  // Changes the database behind the store's back.
  void raw(const std::string& sql) {
    if (GetParam() == Db::PostgreSQL) {
      ASSERT_EQ(PgCluster::exec(url_, sql), "");
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "relay.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  kep::testing::TempDir dir_;
  std::string url_;  // PostgreSQL's database
  std::unique_ptr<store::Store> st_;
  Id org_ = 0, other_ = 0, bob_ = 0;
};

TEST_P(StoreTest, ReopeningKeepsDataAndANewerSchemaIsRefused) {
  Id m = machine("box-a");
  ASSERT_TRUE(st_->appendEvent(org_, m, "delegated", "{}", 5).has_value());
  st_.reset();
  auto again = open();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto evs = (*again)->eventsAfter(m, 0, 10);
  ASSERT_TRUE(evs.has_value());
  EXPECT_EQ(evs->size(), 1u);
  again->reset();

  raw("UPDATE schema_version SET version = 99");
  auto newer = open();
  ASSERT_FALSE(newer.has_value());
  EXPECT_NE(newer.error().message().find("newer kep-relay (schema version 99"), std::string::npos)
      << newer.error().message();
}

TEST_P(StoreTest, ADatabaseOfTheReleaseBeforeIsUpgradedInPlace) {
  Id m = machine("box-a");
  ASSERT_TRUE(st_->claimLease(org_, "VEL-1", m, 2000, 0)->granted);
  const Id old_event = *st_->appendEvent(org_, m, "merged", "{}", 2500);
  ASSERT_TRUE(st_->saveStatus(m, R"({"jobs":[]})", 3, 2600).has_value());
  st_.reset();
  // What routing reads now lives on the machine; before, its running jobs were counted in the
  // report (version 5) or not at all (version 2).
  const std::string routing_on_machine =
      "DROP INDEX machines_repo; ALTER TABLE machines DROP COLUMN repo_key; ALTER TABLE machines DROP COLUMN running; "
      "ALTER TABLE machines DROP COLUMN reported_at; ";
  // Downgrades the database (the store closed), opens it as this release, which upgrades it,
  // and reads what routing now reads of the machine.
  std::unique_ptr<store::Store> again;
  auto upgradeFrom = [&](const std::string& downgrade) -> std::optional<store::RoutingMachine> {
    again.reset();
    raw(routing_on_machine + downgrade);
    auto opened = open();
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return std::nullopt;
    }
    again = std::move(*opened);
    EXPECT_EQ(again->schemaVersion().value_or(0), 6);
    auto got = again->bestMachine(org_, "ACME/app", 0);  // the repository in any case
    if (!got || !*got || (*got)->id != m) {
      ADD_FAILURE() << "the machine is not routed to after the upgrade";
      return std::nullopt;
    }
    return *got;
  };
  // Schema version 2 as that release left it: machines without handed_at, events without the
  // delivery they came from. The upgrade takes handed_at from the leases the machines hold; a
  // report counts no jobs until the next.
  auto got = upgradeFrom("DROP INDEX events_delivery; ALTER TABLE events DROP COLUMN delivery; "
                         "ALTER TABLE machines DROP COLUMN handed_at; UPDATE schema_version SET version = 2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->last_handed, 2000);
  EXPECT_EQ(got->reported_at, 2600);
  EXPECT_EQ(got->running, 0);
  auto kept = again->eventsAfter(m, 0, 10);
  ASSERT_TRUE(kept && kept->size() == 1);
  EXPECT_EQ(kept->front().id, old_event);
  EXPECT_GT(again->appendEvent(org_, m, "merged", "{}", 3000, "github:d-1").value_or(0), old_event);
  EXPECT_EQ(again->appendEvent(org_, m, "merged", "{}", 3000, "github:d-1").value_or(-1), 0);

  // Version 5 counted the running jobs beside the report: the count moves to the machine.
  got = upgradeFrom(
      "ALTER TABLE statuses ADD COLUMN running INTEGER NOT NULL DEFAULT 0; UPDATE statuses SET running = 3; "
      "UPDATE schema_version SET version = 5");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->running, 3);
  EXPECT_EQ(got->reported_at, 2600);
  EXPECT_EQ(got->last_handed, 2000);
}

TEST_P(StoreTest, RacingClaimsGrantEachRefExactlyOnce) {
  constexpr int kMachines = 8, kRefs = 40;
  std::vector<Id> ms;
  for (int i = 0; i < kMachines; ++i) ms.push_back(machine("box-" + std::to_string(i), 1'000'000));
  std::atomic<int> granted{0}, errors{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> wins(kMachines, std::vector<int>(kRefs, 0));
  for (int i = 0; i < kMachines; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRefs; ++r) {
        auto c = st_->claimLease(org_, "VEL-" + std::to_string(r), ms[i], 1'000'001, 0);
        if (!c) {
          ++errors;
          continue;
        }
        if (c->granted) {
          ++granted;
          wins[i][r] = 1;
        } else {
          EXPECT_NE(c->lease.machine_id, ms[i]);
          EXPECT_EQ(c->lease.person_email, "bob@acme.test");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(granted.load(), kRefs);
  for (int r = 0; r < kRefs; ++r) {
    int n = 0;
    for (int i = 0; i < kMachines; ++i) n += wins[i][r];
    EXPECT_EQ(n, 1) << "VEL-" << r;
  }
}

TEST_P(StoreTest, LeaseRules) {
  Id a = machine("box-a", 10'000), b = machine("box-b", 10'000);
  auto first = st_->claimLease(org_, "VEL-1", a, 10'000, 0);
  ASSERT_TRUE(first && first->granted);
  auto mine = st_->claimLease(org_, "VEL-1", a, 20'000, 0);  // the holder's own again
  ASSERT_TRUE(mine && mine->granted);
  EXPECT_EQ(mine->lease.granted_at, 10'000);
  auto taken = st_->claimLease(org_, "VEL-1", b, 20'000, 5'000);  // holder seen after the cut-off
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->granted);
  EXPECT_EQ(taken->lease.machine_id, a);
  EXPECT_EQ(taken->lease.machine_name, "box-a");
  auto stale = st_->claimLease(org_, "VEL-1", b, 30'000, 15'000);  // holder not seen since 10'000
  ASSERT_TRUE(stale && stale->granted);
  // The same ref in another organization is another lease.
  Id g = machine("box-g", 10'000, other_);
  auto elsewhere = st_->claimLease(other_, "VEL-1", g, 30'000, 0);
  ASSERT_TRUE(elsewhere && elsewhere->granted);
  // Only the holder releases; a revoked holder's leases go with it.
  auto by_other = st_->releaseLease(org_, "VEL-1", a);
  ASSERT_TRUE(by_other.has_value());
  EXPECT_EQ(by_other->first, store::ReleaseOutcome::HeldByOther);
  EXPECT_EQ(st_->releaseLease(org_, "VEL-9", a)->first, store::ReleaseOutcome::NotHeld);
  ASSERT_TRUE(st_->claimLease(org_, "VEL-2", b, 30'000, 0)->granted);
  ASSERT_TRUE(st_->revokeMachine(b, 31'000).value_or(false));
  auto left = st_->leases(0);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().org_id, other_);
  auto after_revoke = st_->claimLease(org_, "VEL-2", a, 32'000, 0);
  EXPECT_TRUE(after_revoke && after_revoke->granted);
}

TEST_P(StoreTest, RoutingWeighsOnlyTheRepositorysLiveMachines) {
  // Each machine that must not count is more attractive than the two that do: online, idle and
  // never handed work.
  Id a = machine("box-a", 1000), b = machine("box-b", 2000);
  Id elsewhere = machine("box-g", 1000, other_);
  Id api = machine("box-api");
  ASSERT_TRUE(st_->hello(api, "box-api", "acme/api", "1", "VEL", 3000).has_value());
  Id gone = machine("box-gone");
  ASSERT_TRUE(st_->revokeMachine(gone, 4000).value_or(false));
  for (Id m : {elsewhere, api, gone}) ASSERT_TRUE(st_->touchMachine(m, 50'000, true, 0).has_value());
  ASSERT_TRUE(st_->touchMachine(b, 5000, true, 0).has_value());
  ASSERT_TRUE(st_->saveStatus(b, R"({"jobs":[]})", 0, 5000).has_value());
  // The repository as the registry spells it, whatever case the machines' hellos used.
  auto got = st_->bestMachine(org_, "ACME/App", 4000);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->id, b);  // the only one online
  EXPECT_EQ((*got)->name, "box-b");
  EXPECT_EQ((*got)->repo, "acme/app");
  EXPECT_EQ((*got)->last_poll, 5000);
  EXPECT_EQ((*got)->reported_at, 5000);
  EXPECT_EQ((*got)->last_handed, 0);
  // When a machine was last handed work: a lease newly granted, even if given back since; the
  // holder claiming its own lease again hands it nothing new.
  ASSERT_TRUE(st_->claimLease(org_, "VEL-1", b, 6000, 0)->granted);
  ASSERT_TRUE(st_->claimLease(org_, "VEL-2", b, 7000, 0)->granted);
  ASSERT_EQ(st_->releaseLease(org_, "VEL-2", b)->first, store::ReleaseOutcome::Released);
  ASSERT_TRUE(st_->claimLease(org_, "VEL-1", b, 9000, 0)->granted);
  got = st_->bestMachine(org_, "acme/app", 4000);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->last_handed, 7000);
  ASSERT_TRUE(st_->revokeMachine(b, 10'000).value_or(false));
  got = st_->bestMachine(org_, "acme/app", 4000);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->id, a);  // offline, but the only live one left
  auto none = st_->bestMachine(org_, "acme/web", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Which of a repository's machines gets the next piece of work. Each case is a repository of
// its own, so its machines meet no others.
TEST_P(StoreTest, TheBestMachineIsOnlineThenLeastBusyThenLongestWithoutWork) {
  const store::Millis now = 1'000'000'000, online_since = now - 90'000;
  struct M {
    const char* name;
    store::Millis last_poll;
    int running = 0;               // at its last report
    store::Millis reported_at = 0;  // 0: it never reported
    store::Millis handed_at = 0;
  };
  struct Case {
    const char* what;
    std::vector<M> machines;
    const char* chosen;
  };
  const Case cases[] = {
      {"an idle online machine beats a busy one", {{"busy", now - 1000, 2, now - 2000}, {"idle", now - 5000}}, "idle"},
      {"online beats idle offline", {{"busy", now - 1000, 2, now - 2000}, {"offline", now - 200'000}}, "busy"},
      {"offline only: still chosen", {{"offline", now - 200'000}}, "offline"},
      {"equal load: the most recent poll", {{"old", now - 80'000, 1, now - 80'000}, {"recent", now - 10, 1, now - 100}},
       "recent"},
      {"work handed since the last report counts as a job",
       {{"fresh", now - 100, 0, now - 2000, now - 500}, {"quiet", now - 3000}}, "quiet"},
      {"work handed before the last report is in it",
       {{"fresh", now - 100, 0, now - 2000, now - 500}, {"reported", now - 4000, 0, now - 2000, now - 9000}},
       "reported"},
      {"equal load: handed work longest ago",
       {{"lately", now - 10, 1, now - 1000, now - 9000}, {"long-ago", now - 6000, 1, now - 1000, now - 20'000}},
       "long-ago"},
      {"running jobs outweigh a lease handed since", {{"two", now - 10, 2, now - 1000}, {"one", now - 10, 0, now - 2000, now - 500}},
       "one"},
      {"all else equal: the first", {{"first", now - 10}, {"second", now - 10}}, "first"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string repo = "acme/case-" + std::to_string(++n);
    std::map<Id, std::string> names;
    for (const auto& m : c.machines) {
      Id id = machine(m.name);
      // The hello in capitals: routing matches repositories in any case.
      ASSERT_TRUE(st_->hello(id, m.name, text::upper(repo), "1", "VEL", 1000).has_value());
      raw("UPDATE machines SET last_poll = " + std::to_string(m.last_poll) + ", handed_at = " +
          std::to_string(m.handed_at) + " WHERE id = " + std::to_string(id));
      if (m.reported_at != 0) {
        ASSERT_TRUE(st_->saveStatus(id, "{}", m.running, m.reported_at).has_value());
      }
      names[id] = m.name;
    }
    auto got = st_->bestMachine(org_, repo, online_since);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    ASSERT_TRUE(got->has_value()) << c.what;
    EXPECT_EQ(names[(*got)->id], c.chosen) << c.what;
  }
}

// Choosing the machine and claiming the ref for it, in one call: each step is a delegation,
// made in turn on the same two machines, so each sees what the ones before left. Each carries
// its event, which goes to the machine the work goes to (the holder when the claim is refused)
// with its delivery's outcome naming that machine.
TEST_P(StoreTest, WorkGoesToTheBestMachineAndTheRefToItsHolder) {
  Id a = machine("box-a"), b = machine("box-b");
  ASSERT_TRUE(st_->touchMachine(a, 9000, true, 0).has_value());
  ASSERT_TRUE(st_->touchMachine(b, 8000, true, 0).has_value());
  auto workEvent = [&](const std::string& delivery, const std::string& ref) {
    if (!delivery.empty()) {
      EXPECT_TRUE(*st_->addDelivery(
          store::Delivery{delivery, "linear", "AgentSessionEvent", "created", store::kDeliveryReceived, 0, 1000}));
    }
    return store::WorkEvent{"delegated", "{\"issue\":\"" + ref + "\"}", 7, delivery, "delegated " + ref + " to ",
                            " (acme/app)", "a machine"};
  };
  auto streamOf = [&](Id m) { return st_->eventsAfter(m, 0, 100).value_or(std::vector<store::EventRow>{}); };
  const auto nowhere = workEvent("linear:w-0", "VEL-9");
  auto none = st_->claimForWork(org_, "acme/web", 0, "VEL-9", 9500, 0, &nowhere);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->machine.has_value());
  EXPECT_FALSE(none->claim.granted);
  EXPECT_EQ(none->event_id, 0);
  EXPECT_EQ(st_->deliveryOutcome("linear:w-0")->value_or("none"), store::kDeliveryReceived);
  struct Step {
    const char* what;
    const char* ref;
    store::Millis now, stale_before;
    Id chosen;
    bool granted;
    Id holder;
    store::Millis granted_at;
  };
  const Step steps[] = {
      {"a free ref goes to the most recent poll", "VEL-1", 10'000, 0, a, true, a, 10'000},
      {"work handed since the last report counts: the other machine", "VEL-2", 11'000, 0, b, true, b, 11'000},
      {"the holder's own ref again keeps its grant", "VEL-1", 12'000, 0, a, true, a, 10'000},
      {"a live holder keeps its ref from the machine chosen", "VEL-2", 13'000, 0, a, false, b, 11'000},
      {"a holder not seen since the cut-off loses it", "VEL-2", 14'000, 8500, a, true, a, 14'000},
  };
  int n = 0;
  for (const auto& step : steps) {
    const std::string delivery = "linear:w-" + std::to_string(++n);
    const auto ev = workEvent(delivery, step.ref);
    const auto before = streamOf(step.holder).size();
    auto got = st_->claimForWork(org_, "ACME/app", 5000, step.ref, step.now, step.stale_before, &ev);
    ASSERT_TRUE(got.has_value()) << step.what << ": " << got.error().message();
    auto stream = streamOf(step.holder);
    ASSERT_EQ(stream.size(), before + 1) << step.what;
    EXPECT_EQ(stream.back().id, got->event_id) << step.what;
    EXPECT_EQ(stream.back().body, ev.body) << step.what;
    EXPECT_EQ(st_->deliveryOutcome(delivery)->value_or("none"),
              std::string("delegated ") + step.ref + " to " + (step.holder == a ? "box-a" : "box-b") + " (acme/app)")
        << step.what;
    ASSERT_TRUE(got->machine.has_value()) << step.what;
    EXPECT_EQ(got->machine->id, step.chosen) << step.what;
    EXPECT_EQ(got->machine->name, step.chosen == a ? "box-a" : "box-b") << step.what;
    EXPECT_EQ(got->claim.granted, step.granted) << step.what;
    EXPECT_EQ(got->claim.lease.machine_id, step.holder) << step.what;
    EXPECT_EQ(got->claim.lease.granted_at, step.granted_at) << step.what;
    if (!step.granted) {
      EXPECT_EQ(got->claim.lease.machine_name, "box-b") << step.what;
    }
  }
  // A delivery handled again (its first handler died after the write) reaches its machine once.
  const auto again = workEvent("", "VEL-2");
  auto redo = store::WorkEvent(again);
  redo.delivery = "linear:w-5";
  const auto events = streamOf(a).size();
  auto second = st_->claimForWork(org_, "ACME/app", 5000, "VEL-2", 14'500, 8500, &redo);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->event_id, 0);
  EXPECT_EQ(streamOf(a).size(), events);
  // A machine without a name is named in the outcome all the same.
  raw("UPDATE machines SET name = '' WHERE id = " + std::to_string(a));
  const auto unnamed = workEvent("linear:w-6", "VEL-1");
  ASSERT_TRUE(st_->claimForWork(org_, "ACME/app", 5000, "VEL-1", 14'600, 8500, &unnamed).has_value());
  EXPECT_EQ(st_->deliveryOutcome("linear:w-6")->value_or("none"), "delegated VEL-1 to a machine (acme/app)");
  raw("UPDATE machines SET name = 'box-a' WHERE id = " + std::to_string(a));
  // Each step's choice shows the marks the steps before left: a lease newly handed marks its
  // machine, a grant of the holder's own or a refused claim does not. The last one:
  ASSERT_TRUE(st_->revokeMachine(b, 15'000).value_or(false));
  auto left = st_->bestMachine(org_, "acme/app", 0);
  ASSERT_TRUE(left && left->has_value());
  EXPECT_EQ((*left)->last_handed, 14'000);
  auto held = st_->leases(org_);
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ(held->front().machine_id, a);
  EXPECT_EQ(held->back().machine_id, a);
}

// A lease and the mark it leaves on its machine are written together or not at all: a claim
// that fails half-way leaves the ref free.
TEST_P(StoreTest, AClaimThatCannotMarkItsMachineGrantsNothing) {
  Id a = machine("box-a");
  if (GetParam() == Db::PostgreSQL) {
    raw("CREATE FUNCTION refuse_handed() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; "
        "END$$; CREATE TRIGGER refuse_handed BEFORE UPDATE OF handed_at ON machines FOR EACH ROW "
        "EXECUTE FUNCTION refuse_handed()");
  } else {
    raw("CREATE TRIGGER refuse_handed BEFORE UPDATE OF handed_at ON machines BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
  }
  auto c = st_->claimLease(org_, "VEL-1", a, 5000, 0);
  EXPECT_FALSE(c.has_value());
  auto held = st_->leases(org_);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->empty());
  raw("DROP TRIGGER refuse_handed" + std::string(GetParam() == Db::PostgreSQL ? " ON machines" : ""));
  c = st_->claimLease(org_, "VEL-1", a, 6000, 0);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(c->granted);
  auto got = st_->bestMachine(org_, "acme/app", 0);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->last_handed, 6000);
}

TEST_P(StoreTest, EventIdsIncreaseAcrossMachinesAndAreNeverReused) {
  Id a = machine("box-a"), b = machine("box-b");
  std::vector<Id> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(*st_->appendEvent(org_, i % 2 ? a : b, "merged", "{}", i));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  auto for_a = st_->eventsAfter(a, 0, 100);
  ASSERT_TRUE(for_a.has_value());
  ASSERT_EQ(for_a->size(), 3u);
  for (const auto& e : *for_a) EXPECT_EQ(e.machine_id, a);
  auto after = st_->eventsAfter(a, (*for_a)[1].id, 100);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().id, (*for_a)[2].id);
  EXPECT_EQ(st_->eventsAfter(a, 0, 2)->size(), 2u);
  // Purged events leave their ids used.
  ASSERT_TRUE(st_->purge(100, 100).has_value());
  EXPECT_TRUE(st_->eventsAfter(a, 0, 100)->empty());
  EXPECT_GT(*st_->appendEvent(org_, a, "merged", "{}", 200), ids.back());
}

// A poll's sign-in and its events come in one read: the events of its own machine, in order
// and no more than asked, and none once the machine is revoked or its person suspended.
TEST_P(StoreTest, APollsSignInBringsItsMachinesEventsOnlyWhileItMayHaveThem) {
  auto a = st_->createMachine(org_, bob_, "poll-a", 1000), b = st_->createMachine(org_, bob_, "poll-b", 1000);
  ASSERT_TRUE(a && b);
  std::vector<Id> mine;
  for (int i = 0; i < 10; ++i) {
    auto id = st_->appendEvent(org_, i % 2 ? *a : *b, "merged", "{\"n\":" + std::to_string(i) + "}", i);
    ASSERT_TRUE(id.has_value());
    if (i % 2) mine.push_back(*id);
  }
  auto ids = [](const store::PollRead& r) {
    std::vector<Id> out;
    for (const auto& e : r.events) out.push_back(e.id);
    return out;
  };
  auto first = st_->authenticatePoll("poll-a", 0, 3);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->principal.machine.id, *a);
  EXPECT_EQ((*first)->principal.person.email, "bob@acme.test");
  EXPECT_EQ((*first)->principal.org.linear_id, "o-acme");
  EXPECT_EQ(ids(**first), std::vector<Id>(mine.begin(), mine.begin() + 3));
  EXPECT_EQ((*first)->events[1].body, "{\"n\":3}");
  EXPECT_EQ((*first)->events[1].machine_id, *a);
  auto rest = st_->authenticatePoll("poll-a", mine[2], 100);
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(ids(**rest), std::vector<Id>(mine.begin() + 3, mine.end()));
  auto none = st_->authenticatePoll("poll-a", mine.back(), 100);
  ASSERT_TRUE(none && *none);
  EXPECT_EQ((*none)->principal.machine.id, *a);
  EXPECT_TRUE((*none)->events.empty());
  auto unknown = st_->authenticatePoll("poll-nobody", 0, 100);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());

  ASSERT_EQ(st_->setSuspended("bob@acme.test", true).value_or(0), 1);
  auto suspended = st_->authenticatePoll("poll-a", 0, 100);
  ASSERT_TRUE(suspended && *suspended);
  EXPECT_TRUE((*suspended)->principal.person.suspended);
  EXPECT_TRUE((*suspended)->events.empty());
  ASSERT_EQ(st_->setSuspended("bob@acme.test", false).value_or(0), 1);
  ASSERT_TRUE(st_->revokeMachine(*a, 2000).value_or(false));
  auto revoked = st_->authenticatePoll("poll-a", 0, 100);
  ASSERT_TRUE(revoked && *revoked);
  EXPECT_EQ((*revoked)->principal.machine.revoked_at, 2000);
  EXPECT_TRUE((*revoked)->events.empty());
  // The other machine of the same person is untouched.
  auto other = st_->authenticatePoll("poll-b", 0, 100);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->events.size(), 5u);
}

// A delivery reaches each machine once however often it is handled; events of no delivery are
// all kept.
TEST_P(StoreTest, ADeliverysEventReachesEachMachineOnce) {
  Id a = machine("box-a"), b = machine("box-b");
  struct Append {
    Id machine;
    std::string delivery;
    bool written;
  };
  const Append appends[] = {
      {a, "linear:d-1", true},  {a, "linear:d-1", false}, {b, "linear:d-1", true}, {b, "linear:d-1", false},
      {a, "linear:d-2", true},  {a, "", true},            {a, "", true},           {b, "github:d-1", true},
  };
  Id last = 0;
  for (const auto& ap : appends) {
    auto id = st_->appendEvent(org_, ap.machine, "prompted", "{}", 1, ap.delivery);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    if (ap.written) {
      EXPECT_GT(*id, last) << ap.delivery;
      last = *id;
    } else {
      EXPECT_EQ(*id, 0) << ap.delivery;
    }
  }
  EXPECT_EQ(st_->eventsAfter(a, 0, 100)->size(), 4u);
  EXPECT_EQ(st_->eventsAfter(b, 0, 100)->size(), 2u);
}

// A delivery whose relay died mid-way stays "received": it is taken over once it is old enough,
// by one caller only, and never once its outcome is recorded.
TEST_P(StoreTest, AnAbandonedDeliveryIsTakenOverOnceAndAFinishedOneNever) {
  const std::string id = "linear:abc";
  ASSERT_TRUE(*st_->addDelivery(store::Delivery{id, "linear", "AgentSessionEvent", "created", store::kDeliveryReceived, org_, 1000}));
  EXPECT_EQ(st_->deliveryOutcome(id)->value_or("none"), store::kDeliveryReceived);
  EXPECT_FALSE(*st_->retakeDelivery(id, 5000, 1000));   // begun at the cut-off: not abandoned yet
  EXPECT_TRUE(*st_->retakeDelivery(id, 20000, 10000));  // abandoned: taken over, its clock restarted
  EXPECT_FALSE(*st_->retakeDelivery(id, 20001, 10001));  // a second relay finds it taken
  ASSERT_TRUE(st_->setDeliveryOutcome(id, org_, "delegated VEL-1 to box-a (acme/app)").has_value());
  EXPECT_FALSE(*st_->retakeDelivery(id, 90000, 80000));  // finished: answered as a duplicate only
  EXPECT_EQ(st_->deliveryOutcome(id)->value_or("none"), "delegated VEL-1 to box-a (acme/app)");
  ASSERT_TRUE(st_->dropDelivery(id).has_value());
  EXPECT_FALSE(st_->deliveryOutcome(id)->has_value());
  EXPECT_FALSE(*st_->retakeDelivery("linear:never", 90000, 80000));
}

// A delegation's delivery is finished by the same write as its event: an event without its
// outcome would be delegated again by a redelivery, an outcome without its event would leave
// the work undone for good.
TEST_P(StoreTest, ADeliverysOutcomeIsRecordedWithItsEventOrNotAtAll) {
  Id m = machine("box-a");
  const std::string done = "delegated VEL-1 to box-a (acme/app)";
  auto deliver = [&](const std::string& id) {
    return st_->appendEvent(org_, m, "delegated", "{}", 5, id, done);
  };
  auto events = [&] { return st_->eventsAfter(m, 0, 10).value_or(std::vector<store::EventRow>{}).size(); };
  auto received = [&](const std::string& id) {
    ASSERT_TRUE(*st_->addDelivery(store::Delivery{id, "linear", "AgentSessionEvent", "created", store::kDeliveryReceived, 0, 1000}));
  };
  received("linear:d-1");
  auto first = deliver("linear:d-1");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_NE(*first, 0);
  EXPECT_EQ(st_->deliveryOutcome("linear:d-1")->value_or("none"), done);
  // Handled again after its first handler died: no second event, and the outcome recorded.
  raw("UPDATE deliveries SET outcome = 'received' WHERE identity = 'linear:d-1'");
  auto again = deliver("linear:d-1");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(st_->deliveryOutcome("linear:d-1")->value_or("none"), done);
  EXPECT_EQ(events(), 1u);

  const bool pg = GetParam() == Db::PostgreSQL;
  if (pg) raw("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; END$$");
  struct Case {
    const char* what;
    const char* table;
    const char* when;  // the write the trigger refuses
  };
  const Case cases[] = {{"the event cannot be written", "events", "INSERT"},
                        {"the outcome cannot be recorded", "deliveries", "UPDATE"}};
  int n = 1;
  for (const auto& c : cases) {
    const std::string id = "linear:d-" + std::to_string(++n);
    received(id);
    const auto before = events();
    const std::string trigger = std::string("refuse_") + c.table;
    raw(pg ? "CREATE TRIGGER " + trigger + " BEFORE " + c.when + " ON " + c.table +
                 " FOR EACH ROW EXECUTE FUNCTION refuse()"
           : "CREATE TRIGGER " + trigger + " BEFORE " + c.when + " ON " + c.table +
                 " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(deliver(id).has_value()) << c.what;
    EXPECT_EQ(st_->deliveryOutcome(id)->value_or("none"), store::kDeliveryReceived) << c.what;
    EXPECT_EQ(events(), before) << c.what;
    raw("DROP TRIGGER " + trigger + (pg ? " ON " + std::string(c.table) : ""));
    auto later = deliver(id);
    ASSERT_TRUE(later.has_value()) << c.what << ": " << later.error().message();
    EXPECT_NE(*later, 0) << c.what;
    EXPECT_EQ(st_->deliveryOutcome(id)->value_or("none"), done) << c.what;
  }
  EXPECT_EQ(events(), 3u);
}

// A Linear delivery is recorded together with the workspace it names: whether it was new,
// which organization it is for and that organization's repositories (as repos() lists them)
// are all answered, also for a workspace the app is not in or one without repositories.
TEST_P(StoreTest, ALinearDeliveryIsRecordedWithItsWorkspace) {
  ASSERT_TRUE(st_->upsertRepo(org_, store::RepoChange{"acme/web", "web", "the site", {"WEB"}, {"WEB"}, true}, "s-1", 1));
  ASSERT_TRUE(st_->upsertRepo(org_, store::RepoChange{"acme/api", "", "", {"VEL", "OPS"}, {"VEL"}, true}, "s-2", 1));
  auto names = [](const std::vector<store::Repo>& rs) {
    std::string out;
    for (const auto& r : rs) {
      out += r.name + "(" + r.alias + ";" + r.description + ";" + std::to_string(r.teams.size()) + ";" +
             std::to_string(r.default_for.size()) + ";" + r.secret + ";" + std::to_string(r.org_id) + ") ";
    }
    return out;
  };
  const std::string acme = names(*st_->repos(org_));
  ASSERT_EQ(acme, "acme/api(;;2;1;s-2;" + std::to_string(org_) + ") acme/web(web;the site;1;1;s-1;" +
                      std::to_string(org_) + ") ");
  auto delivery = [](const std::string& id) {
    return store::Delivery{id, "linear", "AgentSessionEvent", "created", store::kDeliveryReceived, 0, 1000};
  };
  struct Case {
    std::string identity, workspace;
    bool added;
    Id org;
    std::string session;                // the agent session the delivery brings, if any
    std::optional<bool> session_added;  // none: not recorded with the delivery
  };
  const std::optional<bool> kept = std::nullopt;
  const std::vector<Case> cases = {
      {"linear:a", "o-acme", true, org_, "", kept},      // new, for Acme
      {"linear:a", "o-acme", false, org_, "", kept},     // the same delivery again: known, still Acme's
      {"linear:b", "o-globex", true, other_, "", kept},
      {"linear:c", "o-nobody", true, 0, "", kept},       // a workspace the app is not installed in
      {"linear:c", "o-nobody", false, 0, "", kept},
      {"linear:d", "", true, 0, "", kept},               // a payload naming no workspace
      {"linear:e", "o-acme", true, org_, "s-1", true},   // a delegation: its session recorded with it
      {"linear:e", "o-acme", false, org_, "s-2", kept},  // a redelivery records no session
      {"linear:f", "o-acme", true, org_, "s-1", false},  // another delivery of a session known
      {"linear:g", "o-nobody", true, 0, "s-3", kept},    // no workspace: nowhere to record it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity + " " + c.workspace + " " + c.session);
    const store::AgentSession session{0, c.session, "VEL-7", "issue-7", 900, 1000};
    auto a = st_->addLinearDelivery(delivery(c.identity), c.workspace, c.session.empty() ? nullptr : &session);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->added, c.added);
    EXPECT_EQ(a->org ? a->org->id : 0, c.org);
    if (a->org) {
      EXPECT_EQ(a->org->linear_id, c.workspace);
    }
    EXPECT_EQ(names(a->repos), c.org == org_ ? acme : "");
    EXPECT_EQ(a->session_added, c.session_added);
    EXPECT_EQ(st_->deliveryOutcome(c.identity)->value_or("none"), store::kDeliveryReceived);
  }
  auto s1 = st_->agentSession(org_, "s-1");
  ASSERT_TRUE(s1 && *s1);
  EXPECT_EQ((*s1)->issue, "VEL-7");
  EXPECT_EQ((*s1)->issue_id, "issue-7");
  EXPECT_EQ((*s1)->linear_created_at, 900);
  EXPECT_FALSE(st_->agentSession(org_, "s-2")->has_value());
  EXPECT_FALSE(st_->agentSession(other_, "s-1")->has_value());
}

// Whether a session's delegation was written: its event, or the work waiting for a machine;
// the session named exactly (LIKE's wildcards in an id match only themselves).
TEST_P(StoreTest, ASessionsDelegationIsFoundInItsEventOrInWaitingWork) {
  auto body = [](const std::string& session) {
    protocol::Event ev;
    ev.Kind = "delegated";
    ev.Issue = "VEL-1";
    ev.AgentSessionID = session;
    return protocol::encode(ev);
  };
  Id m = machine("box-a");
  ASSERT_TRUE(st_->appendEvent(org_, m, "delegated", body("s-1"), 5).has_value());
  ASSERT_TRUE(st_->appendEvent(org_, m, "prompted", body("s-9"), 6).has_value());  // not a delegation
  ASSERT_TRUE(*st_->addWaiting(store::WaitingWork{0, org_, "acme/other", "VEL-2", body("s%2"), 7}));
  struct Case {
    std::string session;
    Id org;
    bool written;
  };
  const std::vector<Case> cases = {
      {"s-1", org_, true},   {"s%2", org_, true},  {"s-2", org_, false}, {"s_1", org_, false},
      {"s%", org_, false},   {"s-", org_, false},  {"s-9", org_, false}, {"s-1", other_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    auto r = st_->sessionDelegated(c.org, c.session);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.written);
  }
}

TEST_P(StoreTest, RegistryIsPerOrganizationAndCaseBlind) {
  store::RepoChange ch{"Acme/App", "app", "the app", {"VEL"}, {"VEL"}, true};
  auto r = st_->upsertRepo(org_, ch, "secret-1", 1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->secret, "secret-1");
  auto again = st_->upsertRepo(org_, store::RepoChange{"acme/APP", "", "", {}, {}, true}, "secret-2", 2);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, "Acme/App");  // the first spelling stays
  EXPECT_EQ(again->secret, "secret-1");  // made once
  EXPECT_EQ(again->alias, "app");
  EXPECT_EQ(again->teams, std::vector<std::string>{"VEL"});
  EXPECT_TRUE(again->default_for.empty());  // a registration always sets its defaults
  ASSERT_TRUE(st_->upsertRepo(org_, store::RepoChange{"acme/app", "", "", {}, {"VEL"}, true}, "x", 3));
  auto api = st_->upsertRepo(org_, store::RepoChange{"acme/api", "", "", {"VEL"}, {"VEL"}, true}, "secret-3", 3);
  ASSERT_TRUE(api.has_value());
  EXPECT_TRUE(st_->repo(org_, "acme/app").value()->default_for.empty());  // the default moved
  EXPECT_FALSE(st_->repo(other_, "acme/app").value().has_value());
  EXPECT_TRUE(st_->repos(other_)->empty());
  EXPECT_FALSE(st_->insertRepoIfMissing(org_, store::RepoChange{"ACME/api", "", "", {"OPS"}, {}, false}, "s", 4).value());
  EXPECT_EQ(st_->repo(org_, "acme/api").value()->teams, std::vector<std::string>{"VEL"});
}

INSTANTIATE_TEST_SUITE_P(Databases, StoreTest, ::testing::Values(Db::SQLite, Db::PostgreSQL),
                         [](const auto& p) { return p.param == Db::SQLite ? "SQLite" : "PostgreSQL"; });

}  // namespace
}  // namespace kep::relayd::testing
