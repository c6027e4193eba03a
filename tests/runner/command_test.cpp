#include "kep/runner/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kep/base/context.h"
#include "kep/base/fs.h"
#include "kep/shell/shell.h"
#include "support/temp_dir.h"

namespace kep::runner {
namespace {

using json = nlohmann::json;

// The full argument list a stage passes, written out by hand.
std::vector<std::string> expectedArgs(const std::string& prompt, const std::vector<std::string>& extra,
                                      const std::string& last_flag, const std::string& session) {
  std::vector<std::string> want = {
      "-p", prompt, "--agents", R"({"kep-qa":{}})", "--agent", "kep-qa", "--output-format", "stream-json",
      "--verbose", "--json-schema", R"({"type":"object"})", "--permission-mode", "auto", "--permission-prompts",
      "none", "--mcp-config", "/state/mcp/linear-app.json", "--strict-mcp-config", "--allowedTools",
      "mcp__linear-server", "Read", "Edit", "Write", "Glob", "Grep", "Bash(git:*)", "Bash(gh pr create:*)",
      "Bash(gh pr view:*)", "Bash(gh auth token:*)", "Bash(curl:*)", "Bash(node:*)", "Bash(npx:*)"};
  want.insert(want.end(), extra.begin(), extra.end());
  for (const char* s : {"--disallowedTools", "Bash(git push --force:*)", "Bash(git push -f:*)",
                        "Bash(git push origin main:*)", "Bash(gh pr merge:*)", "Bash(git reset --hard:*)",
                        "Bash(docker rm:*)"}) {
    want.emplace_back(s);
  }
  want.push_back(last_flag);
  want.push_back(session);
  return want;
}

CommandSpec spec(std::vector<std::string> extra) {
  return CommandSpec{.Agent = {.Name = "kep-qa", .JSON = R"({"kep-qa":{}})"},
                     .Schema = R"({"type":"object"})",
                     .MCPConfigPath = "/state/mcp/linear-app.json",
                     .ExtraTools = std::move(extra)};
}

TEST(CommandArgs, NewConversation) {
  auto args = commandArgs(spec({}), "do the thing", "0f8fad5b-d9cb-469f-a165-70867728950e", false);
  EXPECT_EQ(args, expectedArgs("do the thing", {}, "--session-id", "0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST(CommandArgs, ResumedWithExtraTools) {
  std::vector<std::string> extra = {"Bash(npm test:*)", "Bash(make:*)"};
  auto args = commandArgs(spec(extra), "-starts with a dash", "sess-1", true);
  EXPECT_EQ(args, expectedArgs("-starts with a dash", extra, "--resume", "sess-1"));
}

TEST(ArgumentSizes, TheLimitIsTheKernelsForOneArgument) {
  // The kernel itself is the reference: the longest accepted argument starts a program, one
  // byte more does not.
  // (The kernel's limit is 32 pages; the check assumes the common 4 KiB page.)
  if (::sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "pages are not 4 KiB here";
  for (size_t size : {kMaxArgument, kMaxArgument + 1}) {
    auto r = shell::Run(Context::background(), "true", {std::string(size, 'x')});
    EXPECT_EQ(r.ok(), size <= kMaxArgument) << size;
  }
  auto fits = commandArgs(spec({}), std::string(kMaxArgument, 'p'), "s", false);
  EXPECT_TRUE(checkArgumentSizes(fits));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {commandArgs(spec({}), std::string(kMaxArgument + 1, 'p'), "s", false),
       "the agent's -p argument is 131072 bytes, over the limit of 131071 bytes for one argument"},
      {{std::string(200000, 'x')}, "the agent's #1 argument is 200000 bytes, over the limit of 131071 bytes for one argument"},
  };
  for (const auto& c : cases) {
    auto r = checkArgumentSizes(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(SessionID, RandomVersion4LowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = newSessionID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(MCPConfig, PointsAtTheRelayWithTheToken) {
  auto cfg = json::parse(mcpConfigJSON("https://relay.example", "kep_secret\"token"));
  EXPECT_EQ(cfg, json::parse(R"({"mcpServers":{"linear-server":{"type":"http",
      "url":"https://relay.example/v1/linear/mcp",
      "headers":{"Authorization":"Bearer kep_secret\"token"}}}})"));
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(MCPConfig, WrittenOwnerOnlyAndReplaced) {
  testing::TempDir tmp;
  std::string state = tmp / "state";
  auto path = writeMCPConfig(state, "http://127.0.0.1:1", "first");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, state + "/mcp/linear-app.json");
  EXPECT_EQ(modeOf(state + "/mcp"), 0700u);
  EXPECT_EQ(modeOf(*path), 0600u);

  // A file left readable by an older version is replaced by an owner-only one.
  ASSERT_EQ(::chmod(path->c_str(), 0644), 0);
  ASSERT_TRUE(writeMCPConfig(state, "http://127.0.0.1:1", "second"));
  EXPECT_EQ(modeOf(*path), 0600u);
  auto text = fs::readFile(*path);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["mcpServers"]["linear-server"]["headers"]["Authorization"], "Bearer second");
}

TEST(MCPConfig, UnwritableStateDirIsAnError) {
  testing::TempDir tmp;
  std::string state = tmp.write("state", "a file, not a folder");
  auto path = writeMCPConfig(state, "http://127.0.0.1:1", "t");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().message().find(state), std::string::npos) << path.error().message();
}

}  // namespace
}  // namespace kep::runner
