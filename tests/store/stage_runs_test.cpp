// The stage-run table: what the pipeline records per agent run, and the schema step that adds
// it to state files written before it existed.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "kep/store/store.h"
#include "support/temp_dir.h"

namespace kep::store {
namespace {

void exec(const std::string& file, const std::string& q) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, q.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

long long scalar(const std::string& file, const std::string& q) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK);
  long long v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// The schema exactly as the previous kep wrote it (version 1), with a little of everything.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, ref TEXT NOT NULL, status TEXT NOT NULL,
  stage TEXT NOT NULL DEFAULT '', override TEXT NOT NULL DEFAULT '', returns INTEGER NOT NULL DEFAULT 0,
  session_id TEXT NOT NULL DEFAULT '', paused_at INTEGER NOT NULL DEFAULT 0,
  agent_session_id TEXT NOT NULL DEFAULT '', slot INTEGER NOT NULL DEFAULT 0,
  last_findings TEXT NOT NULL DEFAULT '', note TEXT NOT NULL DEFAULT '', history TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE (kind, ref));
CREATE TABLE inbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ref TEXT NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL,
  source TEXT NOT NULL, created_at INTEGER NOT NULL);
INSERT INTO kv VALUES ('relay.token', 'tok'), ('job.1.cost', '0.250000');
INSERT INTO jobs (kind, ref, status, stage, returns, note, history, created_at, updated_at)
  VALUES ('issue', 'VEL-12', 'in_pr', 'reviewer', 1, '', '["architect:ready","developer:built"]', 1, 2),
         ('project', 'p-1', 'failed', 'architect', 0, 'no slices', '[]', 3, 4);
INSERT INTO inbox (ref, kind, text, source, created_at) VALUES ('VEL-12', 'stop', '', 'cli', 5);
PRAGMA user_version = 1;
)sql";

TEST(StageRuns, PreviousSchemaIsMigratedWithNothingLost) {
  kep::testing::TempDir dir;
  std::string file = dir / "state/kep.sqlite";
  dir.write("state/.keep", "");
  exec(file, kVersion1);

  auto s = Store::Open(dir / "state");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(scalar(file, "PRAGMA user_version"), 2);

  auto jobs = s->List();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Ref, "VEL-12");
  EXPECT_EQ(jobs[0].Status, "in_pr");
  EXPECT_EQ(jobs[0].Returns, 1);
  EXPECT_EQ(jobs[0].History, (std::vector<std::string>{"architect:ready", "developer:built"}));
  EXPECT_EQ(jobs[1].Ref, "p-1");
  EXPECT_EQ(jobs[1].Note, "no slices");
  EXPECT_EQ(s->Get("relay.token"), "tok");
  EXPECT_EQ(s->InboxCount(), 1);
  EXPECT_TRUE(s->StageRuns(jobs[0].ID).empty());

  // The new table takes rows at once, and a second open changes nothing.
  ASSERT_TRUE(s->AddStageRun({.JobID = jobs[0].ID, .Stage = "qa", .Outcome = "passed"}));
  auto again = Store::Open(dir / "state");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->StageRuns(jobs[0].ID).size(), 1u);
  EXPECT_EQ(again->List().size(), 2u);
}

TEST(StageRuns, RecordedRunsComeBackInOrderPerJob) {
  kep::testing::TempDir dir;
  auto s = Store::Open(dir / "state");
  ASSERT_TRUE(s) << s.error().message();
  StageRun first{.JobID = 7,
                 .Stage = "architect",
                 .Reason = "first",
                 .Outcome = "ready",
                 .StartedAt = fromMillis(1'000),
                 .EndedAt = fromMillis(61'500),
                 .SessionID = "s-1",
                 .CostUSD = 0.125,
                 .RunName = "vel-12-architect-1000"};
  StageRun second{.JobID = 7, .Stage = "developer", .Reason = "first", .Outcome = "error",
                  .Error = "claude exited without a JSON result", .CostUSD = 0.5};
  StageRun other{.JobID = 8, .Stage = "qa", .Outcome = "passed", .CostUSD = 2};
  auto id1 = s->AddStageRun(first);
  ASSERT_TRUE(id1) << id1.error().message();
  ASSERT_TRUE(s->AddStageRun(other));
  ASSERT_TRUE(s->AddStageRun(second));

  auto runs = s->StageRuns(7);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].ID, *id1);
  EXPECT_EQ(runs[0].Stage, "architect");
  EXPECT_EQ(runs[0].Reason, "first");
  EXPECT_EQ(runs[0].Outcome, "ready");
  EXPECT_EQ(toMillis(runs[0].StartedAt), 1'000);
  EXPECT_EQ(toMillis(runs[0].EndedAt), 61'500);
  EXPECT_EQ(runs[0].SessionID, "s-1");
  EXPECT_DOUBLE_EQ(runs[0].CostUSD, 0.125);
  EXPECT_EQ(runs[0].RunName, "vel-12-architect-1000");
  EXPECT_EQ(runs[1].Stage, "developer");
  EXPECT_EQ(runs[1].Error, "claude exited without a JSON result");
  EXPECT_DOUBLE_EQ(s->StageRunCost(7), 0.625);
  EXPECT_DOUBLE_EQ(s->StageRunCost(9), 0);
  EXPECT_TRUE(s->StageRuns(9).empty());

  // A row damaged by hand is left out, the rest still read.
  exec(dir / "state/kep.sqlite", "UPDATE stage_runs SET started_at = 'soon' WHERE stage = 'developer'");
  EXPECT_EQ(s->StageRuns(7).size(), 1u);
}

}  // namespace
}  // namespace kep::store
