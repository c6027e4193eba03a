// `kep show` and `kep status --json` on hand-made state: what a waiting job asks and how to
// answer it, how long a running stage has run and in which slot, and notes and history shown
// whole.

#include <re2/re2.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/cli/command.h"
#include "kep/cli/show.h"
#include "support/temp_dir.h"

namespace kep::cli {
namespace {

using nlohmann::json;

class Show : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Home = tmp_ / "home";
    cfg_.StateDir = tmp_ / "home/state";
    cfg_.Repo = tmp_ / "repo";
    cfg_.WorktreesDir = tmp_ / "worktrees";
    auto st = store::Store::Open(cfg_.StateDir);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::make_unique<store::Store>(std::move(*st));
    ASSERT_TRUE(fs::mkdirAll(cfg_.StateDir + "/logs", 0700));
  }

  store::Job job(const std::string& ref, const store::JobChange& change) {
    auto j = store_->Enqueue(store::kIssue, ref, "");
    EXPECT_TRUE(j);
    store_->Update(j->ID, change);
    return *store_->ByID(j->ID);
  }

  // A run that ended asking: its record and the result file the runner keeps.
  void asked(const store::Job& j, const std::string& run, const json& structured) {
    ASSERT_TRUE(store_->AddStageRun({.JobID = j.ID, .Stage = "architect", .Outcome = "needs_input", .RunName = run}));
    ASSERT_TRUE(fs::writeFileAtomic(cfg_.StateDir + "/logs/" + run + ".result.json",
                                    json{{"type", "result"}, {"structured_output", structured}}.dump(), 0600));
  }

  std::string run(Result<void> (*cmd)(CommandContext&), std::vector<std::string> args) {
    std::ostringstream out, err;
    CommandContext c{.word = "show", .args = std::move(args), .home = cfg_.Home, .config = &cfg_,
                     .store = store_.get(), .relay = nullptr, .out = out, .err = err};
    auto r = cmd(c);
    if (!r) return "kep: " + r.error().message();
    return out.str();
  }

  kep::testing::TempDir tmp_;
  config::Config cfg_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(Show, AWaitingJobShowsItsQuestionsAndHowToAnswer) {
  auto j = job("VEL-3", {.Status = "waiting_input", .Stage = "architect"});
  const std::string long_question =
      "Should the export keep the old column order for the reports finance already built on it, or follow the new "
      "layout everywhere?";
  asked(j, "vel-3-architect-1000", {{"outcome", "needs_input"}, {"summary", "Two decisions first."},
                                   {"questions", {"Which currency do totals use?", long_question}}});
  std::string out = run(cmdShow, {"vel-3"});
  EXPECT_NE(out.find("waiting   for your answer to:\n"
                     "          1. Which currency do totals use?\n"
                     "          2. Should the export keep the old column order for the reports finance\n"
                     "             already built on it, or follow the new layout everywhere?\n"
                     "answer    kep answer VEL-3 \"…\" (or reply on the Linear issue)\n"),
            std::string::npos)
      << out;

  auto parsed = json::parse(run(cmdStatus, {"--json"}));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["questions"], json({"Which currency do totals use?", long_question}));

  // A later question replaces the earlier one; a job that is not waiting carries none.
  asked(j, "vel-3-architect-2000", {{"outcome", "needs_input"}, {"summary", "One more."}, {"questions", {"Why?"}}});
  EXPECT_EQ(json::parse(run(cmdStatus, {"--json"}))[0]["questions"], json({"Why?"}));
  store_->Update(j.ID, {.Status = "running"});
  EXPECT_FALSE(json::parse(run(cmdStatus, {"--json"}))[0].contains("questions"));
  EXPECT_EQ(run(cmdShow, {"VEL-3"}).find("waiting "), std::string::npos);
}

TEST_F(Show, AWaitingJobWhoseResultIsGoneStillSaysHowToAnswer) {
  auto j = job("VEL-4", {.Status = "waiting_input", .Stage = "qa"});
  ASSERT_TRUE(store_->AddStageRun({.JobID = j.ID, .Stage = "qa", .Outcome = "needs_input", .RunName = "vel-4-qa-1"}));
  std::string out = run(cmdShow, {"VEL-4"});
  EXPECT_NE(out.find("waiting   for your answer (the questions are on the Linear issue)\n"
                     "answer    kep answer VEL-4 \"…\" (or reply on the Linear issue)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(json::parse(run(cmdStatus, {"--json"}))[0]["questions"], json::array());
}

TEST_F(Show, ARunningStageShowsHowLongItHasRunAndItsSlot) {
  struct Case {
    int slot;
    std::string status;
    bool log;
    std::string stage_re, slot_line;
  } cases[] = {
      {2, "running", true, R"(stage     developer \(running for 1m[0-9]+s\)\n)", "slot      2\n"},
      {0, "running", true, R"(stage     developer \(running for 1m[0-9]+s\)\n)", "slot      0\n"},
      {1, "running", false, R"(stage     developer \(running\)\n)", "slot      1\n"},
      {1, "in_pr", true, R"(stage     developer\n)", "slot      -\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string ref = "VEL-" + std::to_string(10 + n++);
    auto j = job(ref, {.Status = c.status, .Stage = "developer", .Slot = c.slot});
    if (c.log) {
      // The run started 65 seconds ago; an older run of the same stage must not count.
      auto started = store::toMillis(std::chrono::system_clock::now()) - 65'000;
      const std::string key = text::lower(ref);
      ASSERT_TRUE(fs::writeFileAtomic(cfg_.StateDir + "/logs/" + key + "-developer-" + std::to_string(started - 600'000) +
                                          ".stream.jsonl", "", 0600));
      ASSERT_TRUE(fs::writeFileAtomic(cfg_.StateDir + "/logs/" + key + "-developer-" + std::to_string(started) +
                                          ".stream.jsonl", "", 0600));
    }
    std::string out = run(cmdShow, {ref});
    EXPECT_TRUE(RE2::PartialMatch(out, c.stage_re)) << ref << ":\n" << out;
    EXPECT_NE(out.find(c.slot_line), std::string::npos) << ref << ":\n" << out;
  }
}

TEST_F(Show, NoteAndHistoryAreShownWholeAndWrapped) {
  std::string note = "crashed 3 times in a row: git fetch failed: fatal: unable to access "
                     "'https://github.com/acme/app.git/': Could not resolve host: github.com\n"
                     "retry with `kep run VEL-5` once the network is back; "
                     "a_single_word_longer_than_a_whole_line_" + std::string(80, 'x') + " \x1b[2J end";
  std::vector<std::string> history;
  for (int i = 0; i < 9; ++i) history.push_back(i % 2 ? "qa:defects" : "developer:built");
  job("VEL-5", {.Status = "failed", .Stage = "qa", .Note = note, .History = history});
  std::string out = run(cmdShow, {"VEL-5"});
  std::string got_note, got_history;
  std::string* into = nullptr;
  for (const auto& line : text::split(out, "\n")) {
    if (line.starts_with("note      ")) into = &got_note;
    else if (line.starts_with("history   ")) into = &got_history;
    else if (!line.starts_with("          ")) into = nullptr;
    if (into) *into += line.substr(10) + "\n";
  }
  // Every word is there, in order; lines break only at spaces or inside the one overlong word.
  std::string words_in = text::join(text::split(got_note, "\n"), " ");
  std::string words_want = note;
  for (auto& ch : words_want) if (ch == '\n') ch = ' ';
  RE2::GlobalReplace(&words_want, "\x1b", "\\\\x1b");
  std::string squashed_in = words_in, squashed_want = words_want;
  RE2::GlobalReplace(&squashed_in, " ", "");
  RE2::GlobalReplace(&squashed_want, " ", "");
  EXPECT_EQ(squashed_in, squashed_want) << out;
  EXPECT_NE(got_note.find("github.com\nretry with"), std::string::npos) << "the note's own line break is kept:\n" << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  for (const auto& line : text::split(out, "\n")) {
    size_t columns = 0;
    for (unsigned char ch : line) columns += (ch & 0xC0) != 0x80;
    EXPECT_LE(columns, 80u) << line;
  }
  std::string history_in = got_history;
  RE2::GlobalReplace(&history_in, "\n", " ");
  EXPECT_EQ(std::string(text::trim(history_in)), text::join(history, " → "));
}

}  // namespace
}  // namespace kep::cli
