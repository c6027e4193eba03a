#include "kep/store/store.h"

#include <algorithm>
#include <climits>

#include <nlohmann/json.hpp>

#include "kep/base/log.h"
#include "kep/store/impl.h"

namespace kep::store {

namespace {

constexpr const char* kJobColumns =
    "id, kind, ref, status, stage, override, returns, session_id, paused_at, agent_session_id, slot, "
    "last_findings, note, history, updated_at";

// The common shape, ["a","b"] with no escapes, read without a JSON parser: `status` reads
// thousands of these. Returns false to hand anything else to the full parser.
bool decodeSimpleHistory(std::string_view s, std::vector<std::string>& out) {
  auto skipSpace = [&](size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  size_t i = 0;
  skipSpace(i);
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  skipSpace(i);
  if (i < s.size() && s[i] == ']') {
    ++i;
    skipSpace(i);
    return i == s.size();
  }
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    size_t start = ++i;
    while (i < s.size() && s[i] != '"') {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;  // escapes, controls, non-ASCII
      ++i;
    }
    if (i >= s.size()) return false;
    out.emplace_back(s.substr(start, i - start));
    ++i;
    skipSpace(i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      skipSpace(i);
      continue;
    }
    if (i < s.size() && s[i] == ']') {
      ++i;
      skipSpace(i);
      return i == s.size();
    }
    return false;
  }
}

// History is a JSON array of strings; anything else reads as no history. Decoded into `out`
// (cleared first), so a caller reading many rows reuses one list.
void decodeHistoryInto(std::string_view raw, std::vector<std::string>& out) {
  out.clear();
  if (decodeSimpleHistory(raw, out)) return;
  out.clear();
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return;
  out.reserve(j.size());
  for (auto& e : j) {
    if (!e.is_string()) {
      out.clear();
      return;
    }
    out.push_back(e.get<std::string>());
  }
}

std::vector<std::string> decodeHistory(std::string_view raw) {
  std::vector<std::string> out;
  decodeHistoryInto(raw, out);
  return out;
}

std::string encodeHistory(const std::vector<std::string>& history) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& e : history) j.push_back(e);
  // Invalid UTF-8 becomes U+FFFD instead of an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void reportUnreadable(long long id, const Error& why) {
  log::printf("[store] job {} cannot be read, left out: {}", id, why.message());
}

int narrow(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }

constexpr const char* kColumnNames[] = {"id",      "kind",  "ref",  "status",           "stage",
                                        "override", "returns", "session_id", "paused_at", "agent_session_id",
                                        "slot",    "last_findings", "note", "history",  "updated_at"};

const char* typeName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real number";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

// Reads the current row (kJobColumns order); an error names the column holding the wrong type.
Result<Job> readJob(const sql::Stmt& st) {
  for (int c : {0, 6, 8, 10, 14}) {
    if (!st.isInteger(c)) return failf("column {} holds {}, not an integer", kColumnNames[c], typeName(st.type(c)));
  }
  for (int c : {1, 2, 3, 4, 5, 7, 9, 11, 12, 13}) {
    if (!st.isText(c) && !st.isInteger(c)) {
      return failf("column {} holds {}, not text", kColumnNames[c], typeName(st.type(c)));
    }
  }
  Job j;
  j.ID = st.int64(0);
  j.Kind = st.text(1);
  j.Ref = st.text(2);
  j.Status = st.text(3);
  j.Stage = st.text(4);
  j.Override = st.text(5);
  j.Returns = narrow(st.int64(6));
  j.SessionID = st.text(7);
  long long paused = st.int64(8);
  j.PausedAt = paused > 0 ? fromMillis(paused) : Time{};
  j.AgentSessionID = st.text(9);
  j.Slot = narrow(st.int64(10));
  j.LastFindings = st.text(11);
  j.Note = st.text(12);
  j.History = decodeHistory(st.textView(13));
  j.UpdatedAt = fromMillis(st.int64(14));
  return j;
}

}  // namespace

std::optional<Job> Store::one(std::string_view condition, const std::vector<Arg>& args) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db, fmt::format("SELECT {} FROM jobs WHERE {} LIMIT 1", kJobColumns, condition));
  if (!st) return std::nullopt;
  int i = 1;
  for (const auto& a : args) {
    if (const auto* n = std::get_if<int64_t>(&a)) {
      st->bind(i++, static_cast<long long>(*n));
    } else {
      st->bind(i++, std::get<std::string>(a));
    }
  }
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto job = readJob(*st);
  if (!job) {
    reportUnreadable(st->int64(0), job.error());
    return std::nullopt;
  }
  return std::move(*job);
}

std::optional<Job> Store::ByID(int64_t id) { return one("id = ?", {id}); }

std::optional<Job> Store::ByRef(std::string_view kind, std::string_view ref) {
  return one("kind = ? AND ref = ?", {std::string(kind), std::string(ref)});
}

std::optional<Job> Store::BySession(std::string_view agent_session_id) {
  return one("agent_session_id = ?", {std::string(agent_session_id)});
}

namespace {
std::string statusFilter(const std::vector<std::string>& statuses) {
  if (statuses.empty()) return "";
  std::string where = " WHERE status IN (?";
  for (size_t i = 1; i < statuses.size(); ++i) where += ", ?";
  return where + ")";
}
void bindStatuses(sql::Stmt& st, const std::vector<std::string>& statuses) {
  for (size_t i = 0; i < statuses.size(); ++i) st.bind(static_cast<int>(i + 1), statuses[i]);
}
}  // namespace

bool Store::ForEach(const std::vector<std::string>& statuses, const std::function<void(const Job&)>& visit,
                    const std::function<void(int64_t, const Error&)>& unreadable) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db,
                               fmt::format("SELECT {} FROM jobs{} ORDER BY id", kJobColumns, statusFilter(statuses)));
  if (!st) return false;
  bindStatuses(*st, statuses);
  for (;;) {
    auto row = st->step();
    if (!row) return false;
    if (!*row) return true;
    if (auto j = readJob(*st)) {
      visit(*j);
    } else if (unreadable) {
      unreadable(st->int64(0), j.error());
    } else {
      reportUnreadable(st->int64(0), j.error());
    }
  }
}

bool Store::ForEachRow(const std::function<void(const JobRow&)>& visit,
                       const std::function<void(int64_t, const Error&)>& unreadable) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db, "SELECT id, ref, status, stage, returns, note, history FROM jobs ORDER BY id");
  if (!st) return false;
  // The same columns, in the same order, as kColumnNames: a row is refused for what readJob
  // would refuse it.
  constexpr int kNameOf[] = {0, 2, 3, 4, 6, 12, 13};
  JobRow row;
  for (;;) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) return true;
    std::optional<Error> bad;
    for (int c : {0, 4}) {
      if (!bad && !st->isInteger(c)) {
        bad = errorf("column {} holds {}, not an integer", kColumnNames[kNameOf[c]], typeName(st->type(c)));
      }
    }
    for (int c : {1, 2, 3, 5, 6}) {
      if (!bad && !st->isText(c) && !st->isInteger(c)) {
        bad = errorf("column {} holds {}, not text", kColumnNames[kNameOf[c]], typeName(st->type(c)));
      }
    }
    if (bad) {
      if (unreadable) {
        unreadable(st->int64(0), *bad);
      } else {
        reportUnreadable(st->int64(0), *bad);
      }
      continue;
    }
    row.ID = st->int64(0);
    row.Returns = narrow(st->int64(4));
    row.Ref = st->textView(1);
    row.Status = st->textView(2);
    row.Stage = st->textView(3);
    row.Note = st->textView(5);
    decodeHistoryInto(st->textView(6), row.History);
    visit(row);
  }
}

std::vector<Job> Store::List(const std::vector<std::string>& statuses) {
  std::lock_guard lock(impl_->mu);
  std::vector<Job> out;
  // Sized up front: growing a vector of thousands of jobs copies them over and over.
  if (auto count = sql::Stmt::prepare(impl_->db, "SELECT count(*) FROM jobs" + statusFilter(statuses))) {
    bindStatuses(*count, statuses);
    if (auto row = count->step(); row && *row) out.reserve(static_cast<size_t>(std::max(0LL, count->int64(0))));
  }
  if (!ForEach(statuses, [&](const Job& j) { out.push_back(j); })) return {};
  return out;
}

Result<Job> Store::Enqueue(std::string_view kind, std::string_view ref, std::string_view agent_session_id) {
  std::lock_guard lock(impl_->mu);
  auto existing = ByRef(kind, ref);
  if (!existing) {
    auto st = sql::Stmt::prepare(impl_->db,
                                 "INSERT INTO jobs (kind, ref, status, agent_session_id, created_at, updated_at) "
                                 "VALUES (?, ?, ?, ?, ?, ?)");
    if (!st) return fail(writeFailed(st.error(), "queueing {}", ref));
    long long now = nowMillis();
    st->bind(1, kind).bind(2, ref).bind(3, kQueued).bind(4, agent_session_id).bind(5, now).bind(6, now);
    if (auto r = st->run(); !r) return fail(writeFailed(r.error(), "queueing {}", ref));
    if (auto job = ByRef(kind, ref)) return std::move(*job);
    return fail(writeFailed(Error("the new job cannot be read back"), "queueing {}", ref));
  }
  if (isActive(existing->Status)) {
    if (!agent_session_id.empty()) {
      auto r = Update(existing->ID, JobChange{.AgentSessionID = std::string(agent_session_id)});
      if (!r) return fail(r.error());
    }
    return fail(ErrActive);
  }
  JobChange reset{
      .Status = std::string(kQueued),
      .Override = "",
      .Returns = 0,
      .SessionID = "",
      .ClearPaused = true,
      .LastFindings = "",
      .Note = "",
  };
  if (!agent_session_id.empty()) reset.AgentSessionID = std::string(agent_session_id);
  if (auto r = Update(existing->ID, reset); !r) return fail(writeFailed(r.error(), "queueing {}", ref));
  ClearCrashes(existing->ID);
  if (auto job = ByID(existing->ID)) return std::move(*job);
  return fail(writeFailed(Error("the job cannot be read back"), "queueing {}", ref));
}

Result<void> Store::Update(int64_t id, const JobChange& c) {
  std::vector<std::pair<const char*, Arg>> sets;
  if (c.Status) sets.emplace_back("status", *c.Status);
  if (c.Stage) sets.emplace_back("stage", *c.Stage);
  if (c.Override) sets.emplace_back("override", *c.Override);
  if (c.Returns) sets.emplace_back("returns", int64_t{*c.Returns});
  if (c.SessionID) sets.emplace_back("session_id", *c.SessionID);
  if (c.PausedAt) sets.emplace_back("paused_at", int64_t{toMillis(*c.PausedAt)});
  if (c.ClearPaused) sets.emplace_back("paused_at", int64_t{0});
  if (c.AgentSessionID) sets.emplace_back("agent_session_id", *c.AgentSessionID);
  if (c.Slot) sets.emplace_back("slot", int64_t{*c.Slot});
  if (c.LastFindings) sets.emplace_back("last_findings", *c.LastFindings);
  if (c.Note) sets.emplace_back("note", *c.Note);
  if (c.History) sets.emplace_back("history", encodeHistory(*c.History));
  if (sets.empty()) return {};

  std::string q = "UPDATE jobs SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i > 0) q += ", ";
    q += sets[i].first;
    q += " = ?";
  }
  q += ", updated_at = ? WHERE id = ?";
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db, q);
  if (!st) return fail(writeFailed(st.error(), "updating job {}", id));
  int i = 1;
  for (const auto& [col, v] : sets) {
    if (const auto* n = std::get_if<int64_t>(&v)) {
      st->bind(i++, static_cast<long long>(*n));
    } else {
      st->bind(i++, std::get<std::string>(v));
    }
  }
  st->bind(i, static_cast<long long>(nowMillis()));
  st->bind(i + 1, static_cast<long long>(id));
  if (auto r = st->run(); !r) return fail(writeFailed(r.error(), "updating job {}", id));
  return {};
}

Result<bool> Store::StartQueued(int64_t id, int slot) {
  std::lock_guard lock(impl_->mu);
  auto st = sql::Stmt::prepare(impl_->db,
                               "UPDATE jobs SET status = ?, slot = ?, updated_at = ? WHERE id = ? AND status = ?");
  if (!st) return fail(writeFailed(st.error(), "starting job {}", id));
  st->bind(1, kRunning).bind(2, static_cast<long long>(slot)).bind(3, static_cast<long long>(nowMillis()));
  st->bind(4, static_cast<long long>(id)).bind(5, kQueued);
  if (auto r = st->run(); !r) return fail(writeFailed(r.error(), "starting job {}", id));
  return sqlite3_changes(impl_->db.get()) > 0;
}

void Store::PushHistory(int64_t id, std::string_view entry) {
  std::lock_guard lock(impl_->mu);
  auto job = ByID(id);
  if (!job) return;
  job->History.emplace_back(entry);
  Update(id, JobChange{.History = std::move(job->History)});
}

}  // namespace kep::store
