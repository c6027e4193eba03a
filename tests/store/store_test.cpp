#include "kep/store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace kep::store {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_ / "state");
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::make_unique<Store>(std::move(*s));
  }
  // Raw SQL beside the store, as another process would see the file.
  void sql(const std::string& q) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "state/kep.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, q.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  Job enqueue(const std::string& ref) {
    auto j = store_->Enqueue(kIssue, ref, "");
    EXPECT_TRUE(j);
    return j.value_or(Job{});
  }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, OpenCreatesPrivateFolderAndSchema) {
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "state/kep.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the database holds the relay token";

  // Opening again (tables exist) works and sees the same data; WAL is on.
  store_->Set("k", "v");
  auto again = Store::Open(dir_ / "state");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Get("k"), "v");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "state/kep.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st_mode = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st_mode, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st_mode), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st_mode, 0)), "wal");
  sqlite3_finalize(st_mode);
  sqlite3_close(db);
}

TEST_F(StoreTest, OpenFailures) {
  dir_.write("not-a-folder", "x");
  auto under_file = Store::Open(dir_ / "not-a-folder/state");
  ASSERT_FALSE(under_file);
  EXPECT_NE(under_file.error().message().find("not-a-folder"), std::string::npos) << under_file.error().message();

  dir_.write("garbage/kep.sqlite", std::string(4096, 'g'));
  auto garbage = Store::Open(dir_ / "garbage");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().message().find("file is not a database"), std::string::npos)
      << garbage.error().message();
  EXPECT_EQ(garbage.error().message().find('\n'), std::string::npos);
}

TEST_F(StoreTest, OpenReportsSchemaConflicts) {
  testing::TempDir other;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((other / "kep.sqlite").c_str(), &db), SQLITE_OK);
    // An index named like a table: CREATE TABLE IF NOT EXISTS kv then fails.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (a); CREATE INDEX kv ON t (a);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto s = Store::Open(other.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("creating schema: ", 0), 0u) << s.error().message();
}

TEST_F(StoreTest, KeyValues) {
  EXPECT_EQ(store_->Get("relay.token"), "");
  store_->Set("relay.token", "t1");
  store_->Set("relay.token", "t2");
  EXPECT_EQ(store_->Get("relay.token"), "t2");
  store_->Set("relay.token", "");
  EXPECT_EQ(store_->Get("relay.token"), "");
  std::string odd = "quote ' \" ; DROP TABLE kv; -- é\n\t";
  store_->Set(odd, odd);
  EXPECT_EQ(store_->Get(odd), odd);
}

TEST_F(StoreTest, EnqueueNewAndActive) {
  auto first = store_->Enqueue(kIssue, "VEL-12", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Ref, "VEL-12");
  EXPECT_EQ(first->Kind, "issue");
  EXPECT_EQ(first->Status, "queued");
  EXPECT_EQ(first->Stage, "");
  EXPECT_EQ(first->Returns, 0);
  EXPECT_TRUE(first->History.empty());
  EXPECT_TRUE(isZero(first->PausedAt));
  EXPECT_FALSE(isZero(first->UpdatedAt));

  // Already active: nothing returned; a non-empty session id still replaces the stored one.
  EXPECT_FALSE(store_->Enqueue(kIssue, "VEL-12", "sess-2"));
  EXPECT_EQ(store_->ByID(first->ID)->AgentSessionID, "sess-2");
  EXPECT_FALSE(store_->Enqueue(kIssue, "VEL-12", ""));
  EXPECT_EQ(store_->ByID(first->ID)->AgentSessionID, "sess-2");
  EXPECT_EQ(store_->BySession("sess-2")->ID, first->ID);

  // Same ref, other kind: a separate job.
  auto project = store_->Enqueue(kProject, "VEL-12", "");
  ASSERT_TRUE(project);
  EXPECT_NE(project->ID, first->ID);

  for (auto active : {kRunning, kWaitingInput, kWaitingDeps}) {
    store_->Update(first->ID, JobChange{.Status = std::string(active)});
    EXPECT_FALSE(store_->Enqueue(kIssue, "VEL-12", "")) << active;
  }
}

TEST_F(StoreTest, EnqueueResetsFinishedJob) {
  auto j = store_->Enqueue(kIssue, "VEL-1", "sess-1");
  ASSERT_TRUE(j);
  store_->Update(j->ID, JobChange{.Status = std::string(kDone),
                                  .Stage = "reviewer",
                                  .Override = "developer",
                                  .Returns = 2,
                                  .SessionID = "conv",
                                  .PausedAt = std::chrono::system_clock::now(),
                                  .Slot = 3,
                                  .LastFindings = "bugs",
                                  .Note = "merged",
                                  .History = std::vector<std::string>{"architect:ready", "reviewer:clean"}});
  store_->RecordCrash(j->ID, std::chrono::system_clock::now() + 1min);

  auto again = store_->Enqueue(kIssue, "VEL-1", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, j->ID);
  EXPECT_EQ(again->Status, "queued");
  EXPECT_EQ(again->Override, "");
  EXPECT_EQ(again->Returns, 0);
  EXPECT_EQ(again->SessionID, "");
  EXPECT_TRUE(isZero(again->PausedAt));
  EXPECT_EQ(again->LastFindings, "");
  EXPECT_EQ(again->Note, "");
  EXPECT_EQ(again->AgentSessionID, "sess-1");  // kept: the caller passed none
  EXPECT_EQ(again->Stage, "reviewer");
  EXPECT_EQ(again->Slot, 3);
  EXPECT_EQ(again->History, (std::vector<std::string>{"architect:ready", "reviewer:clean"}));
  EXPECT_EQ(store_->Crashes(j->ID), (std::pair<int, Time>{0, Time{}}));
  EXPECT_EQ(store_->Get("job." + std::to_string(j->ID) + ".crashes"), "");

  for (auto finished : {kInPR, kStopped, kFailed, kCrashed}) {
    store_->Update(j->ID, JobChange{.Status = std::string(finished)});
    auto reset = store_->Enqueue(kIssue, "VEL-1", "sess-new");
    ASSERT_TRUE(reset) << finished;
    EXPECT_EQ(reset->AgentSessionID, "sess-new");
  }
}

TEST_F(StoreTest, UpdateWritesOnlyPresentMembers) {
  auto j = enqueue("VEL-2");
  sql("UPDATE jobs SET updated_at = 1, note = 'old note', stage = 'qa' WHERE id = " + std::to_string(j.ID));

  store_->Update(j.ID, JobChange{});
  auto same = store_->ByID(j.ID);
  EXPECT_EQ(store::toMillis(same->UpdatedAt), 1);  // nothing present: nothing written

  store_->Update(j.ID, JobChange{.Note = ""});
  auto cleared = store_->ByID(j.ID);
  EXPECT_EQ(cleared->Note, "");
  EXPECT_EQ(cleared->Stage, "qa");
  EXPECT_GT(store::toMillis(cleared->UpdatedAt), 1);

  auto paused = std::chrono::system_clock::now();
  store_->Update(j.ID, JobChange{.PausedAt = paused});
  EXPECT_EQ(toMillis(store_->ByID(j.ID)->PausedAt), toMillis(paused));
  // Both present: the clear wins.
  store_->Update(j.ID, JobChange{.PausedAt = paused, .ClearPaused = true});
  EXPECT_TRUE(isZero(store_->ByID(j.ID)->PausedAt));

  std::string odd = "it's \"quoted\"\nand ✓ multi-byte";
  store_->Update(j.ID, JobChange{.Note = odd, .History = std::vector<std::string>{odd}});
  EXPECT_EQ(store_->ByID(j.ID)->Note, odd);
  EXPECT_EQ(store_->ByID(j.ID)->History, std::vector<std::string>{odd});
}

TEST_F(StoreTest, PushHistoryAndMalformedHistory) {
  auto j = enqueue("VEL-3");
  store_->PushHistory(j.ID, "architect:ready");
  store_->PushHistory(j.ID, "developer:built");
  EXPECT_EQ(store_->ByID(j.ID)->History, (std::vector<std::string>{"architect:ready", "developer:built"}));
  store_->PushHistory(9999, "x:y");  // no such job: nothing happens
  EXPECT_FALSE(store_->ByID(9999));

  for (const char* bad : {"not json", "{\"a\":1}", "[1,2]", "[\"ok\", 3]"}) {
    sql("UPDATE jobs SET history = '" + std::string(bad) + "' WHERE id = " + std::to_string(j.ID));
    auto got = store_->ByID(j.ID);
    ASSERT_TRUE(got) << bad;
    EXPECT_TRUE(got->History.empty()) << bad;
  }
}

TEST_F(StoreTest, ListInIdOrderAndByStatus) {
  auto a = enqueue("VEL-1");
  auto b = enqueue("VEL-2");
  auto c = enqueue("VEL-3");
  store_->Update(a.ID, JobChange{.Status = std::string(kInPR)});
  store_->Update(c.ID, JobChange{.Status = std::string(kInPR)});
  store_->Update(b.ID, JobChange{.Status = std::string(kRunning)});

  auto ids = [](const std::vector<Job>& jobs) {
    std::vector<int64_t> out;
    for (const auto& j : jobs) out.push_back(j.ID);
    return out;
  };
  EXPECT_EQ(ids(store_->List()), (std::vector<int64_t>{a.ID, b.ID, c.ID}));
  EXPECT_EQ(ids(store_->List({"in_pr"})), (std::vector<int64_t>{a.ID, c.ID}));
  EXPECT_EQ(ids(store_->List({"running", "in_pr"})), (std::vector<int64_t>{a.ID, b.ID, c.ID}));
  EXPECT_TRUE(store_->List({"done"}).empty());
  std::vector<int64_t> visited;
  EXPECT_TRUE(store_->ForEach({"in_pr"}, [&](const Job& j) { visited.push_back(j.ID); }));
  EXPECT_EQ(visited, (std::vector<int64_t>{a.ID, c.ID}));

  // A row that cannot be read is skipped, not fatal.
  sql("UPDATE jobs SET returns = 'many' WHERE id = " + std::to_string(b.ID));
  EXPECT_EQ(ids(store_->List()), (std::vector<int64_t>{a.ID, c.ID}));
}

TEST_F(StoreTest, Crashes) {
  auto j = enqueue("VEL-4");
  EXPECT_EQ(store_->Crashes(j.ID), (std::pair<int, Time>{0, Time{}}));
  EXPECT_EQ(store_->RecordCrash(j.ID, Time{}), 1);
  EXPECT_EQ(store_->Crashes(j.ID), (std::pair<int, Time>{1, Time{}}));
  EXPECT_EQ(store_->Get("job." + std::to_string(j.ID) + ".retryAt"), "");

  Time retry = fromMillis(toMillis(std::chrono::system_clock::now() + 5min));
  EXPECT_EQ(store_->RecordCrash(j.ID, retry), 2);
  EXPECT_EQ(store_->Crashes(j.ID), (std::pair<int, Time>{2, retry}));
  EXPECT_EQ(store_->Get("job." + std::to_string(j.ID) + ".retryAt"), std::to_string(toMillis(retry)));

  store_->Set("job." + std::to_string(j.ID) + ".crashes", "lots");
  store_->Set("job." + std::to_string(j.ID) + ".retryAt", "soon");
  EXPECT_EQ(store_->Crashes(j.ID), (std::pair<int, Time>{0, Time{}}));

  store_->ClearCrashes(j.ID);
  EXPECT_EQ(store_->Get("job." + std::to_string(j.ID) + ".crashes"), "");
  EXPECT_EQ(store_->Get("job." + std::to_string(j.ID) + ".retryAt"), "");
}

TEST_F(StoreTest, InboxDrainsInOrderOnce) {
  EXPECT_TRUE(store_->DrainInbox().empty());
  ASSERT_TRUE(store_->AddInbox("VEL-1", "enqueue", "", "cli"));
  std::string text = "use the \"blue\" one,\nnot 'red' — ✓";
  ASSERT_TRUE(store_->AddInbox("VEL-1", "answer", text, "cli"));
  auto items = store_->DrainInbox();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Kind, "enqueue");
  EXPECT_EQ(items[1].Kind, "answer");
  EXPECT_EQ(items[1].Text, text);
  EXPECT_EQ(items[1].Source, "cli");
  EXPECT_LT(items[0].ID, items[1].ID);
  EXPECT_TRUE(store_->DrainInbox().empty());

  ASSERT_TRUE(store_->AddInbox("VEL-2", "stop", "", "cli"));
  auto next = store_->DrainInbox();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_GT(next[0].ID, items[1].ID);  // ids are never reused
}

// Commands stay in the inbox until their reader removes each one it has applied.
TEST_F(StoreTest, InboxCommandsStayUntilRemoved) {
  EXPECT_TRUE(store_->Inbox().empty());
  ASSERT_TRUE(store_->AddInbox("VEL-1", "stop", "", "cli"));
  ASSERT_TRUE(store_->AddInbox("VEL-2", "answer", "blue", "cli"));
  auto items = store_->Inbox();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Ref, "VEL-1");
  EXPECT_EQ(items[1].Text, "blue");
  EXPECT_EQ(store_->Inbox().size(), 2u) << "reading removes nothing";
  ASSERT_TRUE(store_->RemoveInbox(items[0].ID));
  auto left = store_->Inbox();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, items[1].ID);
  ASSERT_TRUE(store_->RemoveInbox(items[1].ID));
  EXPECT_EQ(store_->InboxCount(), 0);
}

// A job moves from queued to running in one conditional write; in any other status (a stop
// came first) nothing is written and the caller hears so.
TEST_F(StoreTest, StartQueuedMovesOnlyAQueuedJob) {
  for (auto status : {kQueued, kStopped, kRunning, kDone, kWaitingInput}) {
    SCOPED_TRACE(status);
    auto j = enqueue("VEL-" + std::string(status));
    store_->Update(j.ID, JobChange{.Status = std::string(status), .Slot = 7, .Note = "as it was"});
    sql("UPDATE jobs SET updated_at = 1 WHERE id = " + std::to_string(j.ID));
    auto started = store_->StartQueued(j.ID, 2);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const bool queued = status == kQueued;
    EXPECT_EQ(*started, queued);
    auto after = store_->ByID(j.ID);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Status, queued ? std::string(kRunning) : std::string(status));
    EXPECT_EQ(after->Slot, queued ? 2 : 7);
    EXPECT_EQ(after->Note, "as it was");
    EXPECT_EQ(after->UpdatedAt == fromMillis(1), !queued);
  }
}

TEST_F(StoreTest, ThreadsShareOneStore) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(store_->AddInbox("T" + std::to_string(t), "enqueue", std::to_string(i), "cli"));
        store_->Enqueue(kIssue, "T" + std::to_string(t) + "-" + std::to_string(i), "");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->DrainInbox().size(), size_t{kThreads * kEach});
  EXPECT_EQ(store_->List().size(), size_t{kThreads * kEach});
}

TEST_F(StoreTest, LockedDatabaseFailsAddInboxCleanly) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "state/kep.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = store_->AddInbox("VEL-1", "enqueue", "", "cli");  // waits the 5 s busy timeout
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_TRUE(store_->DrainInbox().empty());  // nothing half-written
}

}  // namespace
}  // namespace kep::store
