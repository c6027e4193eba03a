/*
 * Tests for drafting project answers by running an external agent program and merging its draft
 * with a manifest scan. Each Infer test copies a shell script into a temporary folder as the
 * program. Files written beside it (reply, exit, sleep) set what it prints, its exit status and
 * its delay, and the argv and cwd files it leaves there are read back. Infer returns an expected
 * value: either a parsed draft or an error whose message is checked word for word. The schema and
 * prompt tests pin the exact text handed to the program, and the merge tests fix which source wins
 * for each answer.
 */
#include "kep/scaffold/infer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kep/base/text.h"
#include "scaffold/scaffold_test_util.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kep::scaffold {
namespace {

using kep::testing::TempDir;
using Json = nlohmann::json;

using kep::scaffold::testing::slurp;

// The draft stand-in copied into a folder of its own, steered by the files next to it.
struct Agent {
  // The script and every steering file share this one folder, so the script finds them beside
  // itself.
  TempDir bin;
  std::string program;
  Agent() {
    // Read from the source tree and rewritten with mode 0755 under its fixed program name, so the
    // copy is executable whatever mode the checked-in file has.
    const std::string standin = std::string(kep::testing::paths::kTestDir) + "/scaffold/claude-draft-standin.sh";
    program = bin.write("claude", slurp(standin), 0755);
  }
  // A 240-second limit, far longer than any run here needs; the timeout test builds its own
  // options with 300 ms instead.
  InferOptions options() const { return InferOptions{program, std::chrono::seconds(240)}; }
  // The text given here is printed as the program's answer verbatim, so the failure cases can feed
  // it deliberately broken JSON.
  void reply(const std::string& text) const { bin.write("reply", text); }
  void exitWith(int code) const { bin.write("exit", std::to_string(code)); }
  // Splits the recorded argument file on NUL bytes, which keeps arguments such as the multi-line
  // prompt whole; an entry is pushed only when its terminating NUL is read.
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::string all = slurp(bin / "argv"), cur;
    for (char c : all) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
};

// A fixed scan whose values (name shop, backend Fastify, check command pnpm check) are what the
// merge tests expect whenever the scan wins.
Detection scan() {
  Detection d;
  d.Name = "shop";
  d.Description = "A shop.";
  d.Stack.Preset = "detected";
  d.Stack.Language = "TypeScript (Node)";
  d.Stack.Backend = "Fastify";
  d.CheckCmd = "pnpm check";
  d.Files = {"package.json"};
  return d;
}

// A well-formed envelope: is_error false with the draft under structured_output; checkCmd pnpm
// verify differs from the scan's pnpm check so precedence between them is visible.
const char* kDraft = R"({"type":"result","is_error":false,"result":"done","structured_output":{
  "name":"Shop","description":"Sells bread.","inScope":["catalogue"],"outOfScope":["refunds"],
  "stack":{"language":"TypeScript","backend":"Fastify with Zod type provider","frontend":"React",
           "database":"","auth":"","testing":"Vitest","packageManager":"pnpm"},
  "conventions":["Use named exports"],"rules":["Never log card numbers"],"checkCmd":"pnpm verify",
  "runCmds":["pnpm dev"],"migrateCmd":"pnpm db:up"}})";

TEST(Infer, RunsTheAgentReadOnlyInTheRepositoryAndReturnsItsDraft) {
  Agent agent;
  TempDir repo;
  agent.reply(kDraft);
  Detection d = scan();
  auto got = Infer(Context::background(), repo.path(), d, agent.options());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Name, "Shop");
  EXPECT_EQ(got->Stack.Backend, "Fastify with Zod type provider");
  EXPECT_EQ(got->Conventions, std::vector<std::string>{"Use named exports"});
  EXPECT_EQ(got->RunCmds, std::vector<std::string>{"pnpm dev"});
  EXPECT_EQ(got->MigrateCmd, "pnpm db:up");

  // The exact argument vector in order: prompt and schema passed whole, the tool list restricted
  // to Read, Glob and Grep, and no session persistence; any reordering of flags fails this
  // comparison.
  const std::vector<std::string> want = {
      "-p", inferPrompt(d), "--model", "haiku", "--output-format", "json", "--json-schema", inferSchema(),
      "--tools", "Read,Glob,Grep", "--allowedTools", "Read", "Glob", "Grep", "--permission-mode", "auto",
      "--permission-prompts", "none", "--strict-mcp-config", "--no-session-persistence"};
  EXPECT_EQ(agent.argv(), want);
  // Both sides go through canonical so a temporary path reached through a symlink still compares
  // equal; trim drops surrounding whitespace such as a trailing newline.
  EXPECT_EQ(std::filesystem::canonical(repo.path()),
            std::filesystem::canonical(std::string(text::trim(slurp(agent.bin / "cwd")))));
}

// Two kinds of failure: a well-formed envelope without a usable draft gives "no draft: " plus the
// agent's trimmed result text, even when is_error sits beside a draft; anything that is not
// exactly one JSON object of the right shape, including a draft field of the wrong type, gives the
// fixed no-JSON message.
TEST(Infer, EveryFailureIsOneLineAndReturnsNoDraft) {
  struct Case {
    const char* name;
    const char* reply;  // nullptr: prints nothing
    int exit;
    const char* want;   // the whole message, or its beginning when it ends in '*'
  } cases[] = {
      {"agent error", R"({"is_error":true,"result":"  Credit balance is too low \n"})", 1,
       "no draft: Credit balance is too low"},
      {"error flag with a draft", R"({"is_error":true,"result":"x","structured_output":{"name":"a"}})", 0,
       "no draft: x"},
      {"no structured output", R"({"is_error":false,"result":"I could not read it."})", 0,
       "no draft: I could not read it."},
      {"null structured output", R"({"is_error":false,"result":"","structured_output":null})", 0, "no draft: "},
      {"plain text", "Error: not logged in\n", 1, "claude returned no JSON result"},
      {"wrong type in the draft", R"({"is_error":false,"structured_output":{"inScope":"all"}})", 0,
       "claude returned no JSON result"},
      {"two values", R"({"is_error":false} {"x":1})", 0, "claude returned no JSON result"},
      {"silent failure", nullptr, 3, "claude: exit status 3*"},
  };
  // Each case gets a fresh program folder and repository so one case's reply or exit file never
  // carries into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    TempDir repo;
    if (c.reply != nullptr) agent.reply(c.reply);
    agent.exitWith(c.exit);
    auto got = Infer(Context::background(), repo.path(), scan(), agent.options());
    ASSERT_FALSE(got.has_value());
    const std::string msg = got.error().message();
    std::string want = c.want;
    // A trailing star turns the expectation into a prefix, so the silent-failure case only needs
    // its message to start with the exit-status text.
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_TRUE(msg.starts_with(want)) << msg;
    } else {
      EXPECT_EQ(msg, want);
    }
    // The message must fit on one line whatever the case; the first case shows leading spaces and
    // a trailing newline in the agent's result being trimmed away.
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

// Output is judged before the exit status: a well-formed draft followed by exit 1 is still
// returned.
TEST(Infer, ADraftPrintedBeforeAFailingExitIsStillUsed) {
  Agent agent;
  TempDir repo;
  agent.reply(kDraft);
  agent.exitWith(1);
  auto got = Infer(Context::background(), repo.path(), scan(), agent.options());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Name, "Shop");
}

// Two failures of the run itself, a program path that does not exist and a program that outlives
// its limit; both messages carry the program-name prefix.
TEST(Infer, AMissingProgramAndTheTimeLimitAreReportedAsTheRunsFailure) {
  TempDir repo;
  auto missing = Infer(Context::background(), repo.path(), scan(), InferOptions{repo / "no-such-claude", std::chrono::seconds(240)});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("claude: ")) << missing.error().message();

  Agent agent;
  // A 60-second delay, far past the 300 ms limit below, so the run is cut off before any reply.
  agent.bin.write("sleep", "60");
  agent.reply(kDraft);
  auto slow = Infer(Context::background(), repo.path(), scan(),
                    InferOptions{agent.program, std::chrono::milliseconds(300)});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().message().starts_with("claude: ")) << slow.error().message();
  // The deadline error is recognisable by identity through is, not only by its text, and the
  // message has no dangling colon with nothing after it.
  EXPECT_TRUE(is(slow.error(), ErrDeadlineExceeded)) << slow.error().message();
  EXPECT_FALSE(slow.error().message().ends_with(":")) << slow.error().message();
}

// The draft schema is strict: every top-level property is required and listed in this order, the
// property count equals the required count so none is optional, and neither level accepts extra
// keys.
TEST(InferSchema, RequiresEveryPropertyInOrderAndAllowsNoOther) {
  Json s = Json::parse(inferSchema());
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  const std::vector<std::string> top = {"name",        "description", "inScope",  "outOfScope", "stack",
                                        "conventions", "rules",       "checkCmd", "runCmds",    "migrateCmd"};
  EXPECT_EQ(s["required"].get<std::vector<std::string>>(), top);
  EXPECT_EQ(s["properties"].size(), top.size());
  const Json& stack = s["properties"]["stack"];
  EXPECT_EQ(stack["additionalProperties"], false);
  const std::vector<std::string> layers = {"language", "backend", "frontend", "database",
                                           "auth",     "testing", "packageManager"};
  EXPECT_EQ(stack["required"].get<std::vector<std::string>>(), layers);
  // Every layer is a plain string, so a layer the repository says nothing about is drafted as "".
  for (const auto& l : layers) EXPECT_EQ(stack["properties"][l]["type"], "string") << l;
  EXPECT_EQ(s["properties"]["rules"]["items"]["type"], "string");
  // outOfScope carries guidance for the agent while name has no description at all.
  EXPECT_EQ(s["properties"]["outOfScope"]["description"],
            "What the docs say it deliberately doesn't do. Empty if nothing says so.");
  EXPECT_FALSE(s["properties"]["name"].contains("description"));
}

TEST(InferPrompt, CarriesTheScanAsIndentedJsonWithAbsentListsAsNull) {
  Detection d = scan();
  const std::string p = inferPrompt(d);
  // The scan is embedded as JSON indented by two spaces, with Stack serialised first and Preset
  // first within it.
  EXPECT_TRUE(p.starts_with("You are reading this repository so an agent pipeline can be set up for it. Read, "
                            "don't modify anything.\n\nA manifest scan already found:\n{\n  \"Stack\": {\n"
                            "    \"Preset\": \"detected\",\n"))
      << p;
  // Empty list fields come out as null rather than []; scan() leaves Notes and RunCmds unset.
  EXPECT_NE(p.find("\"Notes\": null"), std::string::npos);
  EXPECT_NE(p.find("\"RunCmds\": null"), std::string::npos);
  // Files is the last key, closed at column zero and followed by a blank line before the reading
  // instructions.
  EXPECT_NE(p.find("  \"Files\": [\n    \"package.json\"\n  ]\n}\n\nRead the README"), std::string::npos) << p;
  EXPECT_TRUE(p.ends_with("Be concrete and brief. Use \"\" or [] when the repo doesn't say; never invent."));
}

TEST(InferPrompt, AScanWithBytesThatAreNotUtf8StillGivesAPrompt) {
  Detection d = scan();
  // A lone \xe9 byte is not valid UTF-8; the prompt must still be built, with that byte replaced
  // rather than an exception thrown.
  d.CheckCmd = "caf\xe9";
  std::string p;
  ASSERT_NO_THROW(p = inferPrompt(d));
  EXPECT_NE(p.find("caf\xef\xbf\xbd"), std::string::npos);  // U+FFFD in place of the stray byte
}

// A draft whose only non-empty field is the backend, isolating the stack-layer rule.
Inference draftWith(std::string backend) {
  Inference inf;
  inf.Stack.Backend = std::move(backend);
  return inf;
}

// A layer keeps the scan's value only when it is strictly longer: "Fastify + Hono" (14 characters)
// beats "Hono" (4), but "Fastify" and "Express" are both 7, so the draft wins the tie. Language
// and Preset stay scanned because the draft leaves them empty.
TEST(Merge, ALayerTakesTheDraftWhenItIsAtLeastAsLong) {
  struct Case {
    const char* scanned;
    const char* drafted;
    const char* want;
  } cases[] = {
      {"Fastify", "Fastify with Zod type provider", "Fastify with Zod type provider"},
      {"Fastify + Hono", "Hono", "Fastify + Hono"},
      {"Fastify", "", "Fastify"},
      {"Fastify", "Express", "Express"},  // equal lengths: the draft
      {"", "Hono", "Hono"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drafted);
    Detection d = scan();
    d.Stack.Backend = c.scanned;
    Answers got = merge(draftWith(c.drafted), Answers{}, d);
    EXPECT_EQ(got.Stack.Backend, c.want);
    EXPECT_EQ(got.Stack.Language, "TypeScript (Node)");
    EXPECT_EQ(got.Stack.Preset, "detected");
  }
}

// Precedence differs by field: name, description, scope and rules come from the draft first, while
// the check and run commands come from the scan first; each falls back to the other source when
// its first one is empty.
TEST(Merge, TakesEachAnswerFromItsFirstSource) {
  Inference draft;
  draft.Name = "Drafted";
  draft.Description = "Drafted description.";
  draft.InScope = {"a"};
  draft.Stack.Language = "Go";
  draft.Conventions = {"Wrap errors"};
  draft.Rules = {"No PII in logs"};
  draft.CheckCmd = "make verify";
  draft.RunCmds = {"make run"};
  draft.MigrateCmd = "make migrate";

  Detection d = scan();
  d.Stack.Language = "";
  Answers got = merge(draft, Answers{}, d);
  EXPECT_EQ(got.Name, "Drafted");                 // the draft before the scan
  EXPECT_EQ(got.Description, "Drafted description.");
  EXPECT_EQ(got.InScope, std::vector<std::string>{"a"});
  EXPECT_TRUE(got.OutOfScope.empty());
  EXPECT_EQ(got.Stack.Language, "Go");            // the scan had none
  // The draft's conventions become the stack notes.
  EXPECT_EQ(got.Stack.Notes, std::vector<std::string>{"Wrap errors"});
  EXPECT_EQ(got.Rules, std::vector<std::string>{"No PII in logs"});
  EXPECT_EQ(got.CheckCmd, "pnpm check");          // the scan before the draft
  EXPECT_EQ(got.RunCmds, std::vector<std::string>{"make run"});  // the scan had none
  EXPECT_EQ(got.MigrateCmd, "make migrate");

  d.CheckCmd = "";
  d.RunCmds = {"pnpm dev"};
  got = merge(draft, Answers{}, d);
  EXPECT_EQ(got.CheckCmd, "make verify");
  EXPECT_EQ(got.RunCmds, std::vector<std::string>{"pnpm dev"});

  draft.Name = "   ";
  got = merge(draft, Answers{}, d);
  EXPECT_EQ(got.Name, "shop");                    // a blank draft falls through to the scan
}

TEST(Merge, ASecondRunKeepsEverySavedAnswer) {
  Inference draft;
  draft.Name = "Drafted";
  draft.Stack.Language = "Rust";
  draft.Stack.Backend = "Axum with a very long description";
  draft.Conventions = {"drafted"};
  draft.Rules = {"drafted"};
  draft.CheckCmd = "cargo test";

  Answers prev = testing::fullAnswers();
  // Saved answers outrank both draft and scan: even the drafted backend, longer than the saved
  // Fastify, does not replace it, so the whole result equals prev.
  Answers got = merge(draft, prev, scan());
  EXPECT_EQ(got, prev);

  // An empty drafted conventions list leaves the notes empty rather than inventing any.
  prev = Answers{};
  draft.Conventions = {};
  got = merge(draft, prev, scan());
  EXPECT_TRUE(got.Stack.Notes.empty());
  // Language comes from the scan because "TypeScript (Node)" (17 characters) is longer than the
  // drafted "Rust" (4).
  EXPECT_EQ(got.Stack.Language, "TypeScript (Node)");
}

TEST(Merge, WithoutADraftOnlyTheScanFills) {
  Detection d = scan();
  d.RunCmds = {"pnpm dev"};
  Answers prev;
  prev.Rules = {"kept"};
  prev.Stack.Notes = {"kept note"};
  // Without a draft, merge is exactly mergeScan: saved rules and notes stay, name and backend come
  // from the scan, and scope stays empty.
  Answers got = merge(std::nullopt, prev, d);
  EXPECT_EQ(got, mergeScan(prev, d));
  EXPECT_EQ(got.Name, "shop");
  EXPECT_EQ(got.Stack.Backend, "Fastify");
  EXPECT_EQ(got.Stack.Notes, std::vector<std::string>{"kept note"});
  EXPECT_TRUE(got.InScope.empty());
}

}  // namespace
}  // namespace kep::scaffold
