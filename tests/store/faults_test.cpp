// The store under faults: a database locked by another process, several processes creating
// the same new file, files written by another version, rows of the wrong shape.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "kep/store/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kep::store {
namespace {

// Raw SQL on the file, as another program would run it.
void sqlOn(const std::string& file, const std::string& q) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, q.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

long long userVersion(const std::string& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  long long v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// The queued issue jobs VEL-1 and VEL-2.
std::pair<Result<Job>, Result<Job>> twoJobs(Store& s) {
  auto first = s.Enqueue(kIssue, "VEL-1", "");
  return {std::move(first), s.Enqueue(kIssue, "VEL-2", "")};
}

// Another process's write transaction, held until destroyed.
class WriteLock {
 public:
  explicit WriteLock(const std::string& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(StoreFaults, WritesUnderALockReportTheirErrorAndLeaveNothingHalfDone) {
  testing::TempDir dir;
  auto s = Store::Open(dir / "state");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->Set("relay.token", "old"));
  ASSERT_TRUE(s->Set("relay.email", "old@x"));
  {
    WriteLock lock(dir / "state/kep.sqlite");  // each write below waits the busy timeout
    auto one = s->Set("relay.token", "new");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), "writing relay.token: database is locked");
    std::pair<std::string_view, std::string_view> both[] = {{"relay.token", "new"}, {"relay.email", "new@x"}};
    auto all = s->SetAll(both);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "database is locked");
  }
  EXPECT_EQ(s->Get("relay.token"), "old");
  EXPECT_EQ(s->Get("relay.email"), "old@x");

  // A failure part way through rolls back the entries already written: a trigger refuses
  // the second entry.
  sqlOn(dir / "state/kep.sqlite",
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON kv WHEN NEW.key = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::pair<std::string_view, std::string_view> mixed[] = {{"relay.token", "new"}, {"boom", "x"}};
  auto r = s->SetAll(mixed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing boom: refused");
  EXPECT_EQ(s->Get("relay.token"), "old");

  std::pair<std::string_view, std::string_view> fine[] = {{"relay.token", "new"}, {"relay.email", "new@x"}};
  ASSERT_TRUE(s->SetAll(fine));
  EXPECT_EQ(s->Get("relay.token"), "new");
  EXPECT_EQ(s->Get("relay.email"), "new@x");
}

// Eight processes, as eight `kep run` in parallel on a state folder that does not exist yet:
// every one of them opens the store and leaves its row, in every round.
TEST(StoreFaults, ProcessesCreatingTheSameNewDatabaseAllSucceed) {
  constexpr int kRounds = 30, kProcs = 8;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir dir;
    std::string state = dir / "state";
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::alarm(60);  // a hang ends the child instead of the suite
        auto s = Store::Open(state);
        if (!s) {
          std::fprintf(stderr, "round %d process %d: %s\n", round, p, s.error().message().c_str());
          ::_exit(1);
        }
        ::_exit(s->AddInbox("VEL-" + std::to_string(p), "enqueue", "", "cli") ? 0 : 2);
      }
      pids.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    ASSERT_EQ(failed, 0) << "round " << round;
    auto s = Store::Open(state);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->DrainInbox().size(), size_t{kProcs}) << "round " << round;
  }
}

TEST(StoreFaults, SchemaVersionIsStampedAndANewerOneRefused) {
  testing::TempDir dir;
  std::string file = dir / "state/kep.sqlite";
  ASSERT_TRUE(Store::Open(dir / "state"));
  const long long stamped = userVersion(file);
  EXPECT_GE(stamped, 1);

  // A file from before versions were kept (tables, version 0) opens, keeps its rows and is stamped.
  testing::TempDir old;
  std::string old_file = old / "kep.sqlite";
  sqlOn(old_file,
        "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO kv VALUES ('relay.token', 'kept');");
  {
    auto s = Store::Open(old.path());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Get("relay.token"), "kept");
    EXPECT_TRUE(s->Enqueue(kIssue, "VEL-1", ""));
  }
  EXPECT_EQ(userVersion(old_file), stamped);

  // Written by a later kep: refused with a line that names the file, and left untouched.
  sqlOn(file, "PRAGMA user_version = " + std::to_string(stamped + 1) + "; ALTER TABLE jobs RENAME COLUMN note TO remark;");
  auto newer = Store::Open(dir / "state");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message(), file + " was written by a newer kep (schema version " +
                                         std::to_string(stamped + 1) + ", this kep knows up to " +
                                         std::to_string(stamped) + ")");
  EXPECT_EQ(userVersion(file), stamped + 1);
}

// A write that fails (a full disk here, a trigger refusing it inside SQLite) is an error that
// says nothing was written, never mistaken for "already active".
TEST(StoreFaults, RefusedWritesAreErrorsNotAnswers) {
  testing::TempDir dir;
  auto s = Store::Open(dir / "state");
  ASSERT_TRUE(s) << s.error().message();
  auto [active, done] = twoJobs(*s);
  ASSERT_TRUE(active && done);
  ASSERT_TRUE(s->Update(done->ID, {.Status = std::string(kDone)}));
  const std::string file = dir / "state/kep.sqlite";
  for (const char* op : {"INSERT", "UPDATE"}) {
    sqlOn(file, std::string("CREATE TRIGGER full_") + op + " BEFORE " + op +
                    " ON jobs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  }
  struct Case {
    const char* name;
    std::function<Result<void>()> write;
    bool not_written;  // else: already active
  };
  auto outcome = [](const auto& r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"a new job", [&] { return outcome(s->Enqueue(kIssue, "VEL-3", "")); }, true},
      {"a finished job again", [&] { return outcome(s->Enqueue(kIssue, "VEL-2", "")); }, true},
      {"an active job's new session", [&] { return outcome(s->Enqueue(kIssue, "VEL-1", "s-1")); },
       true},
      {"an active job", [&] { return outcome(s->Enqueue(kIssue, "VEL-1", "")); }, false},
      {"an update", [&] { return s->Update(active->ID, {.Note = "x"}); }, true},
      {"a start", [&] { return outcome(s->StartQueued(active->ID, 0)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.write();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(is(r.error(), ErrNotWritten), c.not_written) << r.error().message();
    EXPECT_EQ(is(r.error(), ErrActive), !c.not_written) << r.error().message();
    if (c.not_written) {
      EXPECT_NE(r.error().message().find("database or disk is full"), std::string::npos);
    }
  }
  EXPECT_FALSE(s->ByRef(kIssue, "VEL-3"));
  EXPECT_EQ(s->ByID(done->ID)->Status, kDone);
  EXPECT_EQ(s->ByID(active->ID)->AgentSessionID, "");
}

TEST(StoreFaults, UnreadableRowsAreReportedNotHidden) {
  testing::TempDir dir;
  auto s = Store::Open(dir / "state");
  ASSERT_TRUE(s) << s.error().message();
  auto [a, b] = twoJobs(*s);
  ASSERT_TRUE(a && b);
  sqlOn(dir / "state/kep.sqlite", "UPDATE jobs SET returns = 'many' WHERE id = " + std::to_string(b->ID));

  std::vector<std::string> visited, unreadable;
  EXPECT_TRUE(s->ForEach(
      {}, [&](const Job& j) { visited.push_back(j.Ref); },
      [&](int64_t id, const Error& why) { unreadable.push_back(std::to_string(id) + ": " + why.message()); }));
  EXPECT_EQ(visited, std::vector<std::string>{"VEL-1"});
  EXPECT_EQ(unreadable,
            std::vector<std::string>{std::to_string(b->ID) + ": column returns holds text, not an integer"});

  testing::LogCapture logs;
  EXPECT_EQ(s->List().size(), 1u);
  EXPECT_FALSE(s->ByID(b->ID));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[store] job " + std::to_string(b->ID) +
                                  " cannot be read, left out: column returns holds text, not an integer",
                              "[store] job " + std::to_string(b->ID) +
                                  " cannot be read, left out: column returns holds text, not an integer",
                          }));
}

TEST(StoreFaults, DrainLogsEveryRowItRemovesUnread) {
  testing::TempDir dir;
  auto s = Store::Open(dir / "state");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->AddInbox("VEL-1", "enqueue", "", "cli"));
  ASSERT_TRUE(s->AddInbox("VEL-2", "stop", "", "cli"));
  ASSERT_TRUE(s->AddInbox("VEL-3", "answer", "blue", "cli"));
  sqlOn(dir / "state/kep.sqlite", "UPDATE inbox SET ref = x'00ff' WHERE ref = 'VEL-2'");

  testing::LogCapture logs;
  auto items = s->DrainInbox();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Ref, "VEL-1");
  EXPECT_EQ(items[1].Ref, "VEL-3");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[store] inbox row 2 (kind \"stop\") cannot be read, removed"});
  EXPECT_TRUE(s->DrainInbox().empty());
}

}  // namespace
}  // namespace kep::store
