// How agent steps read in the agent session: describe, relPath, redact and clipping.

#include "kep/orchestrator/describe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kep/orchestrator/narrator.h"

namespace kep::orchestrator {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct ToolCase {
  std::string name, input;
  std::string action, parameter;
};

TEST(Describe, ToolCalls) {
  const std::vector<ToolCase> cases = {
      {"Read", R"({"file_path":"/ws/vel-12/src/a.ts"})", "Read", "src/a.ts"},
      {"Read", R"({"file_path":"/etc/ssl/openssl.cnf"})", "Read", "openssl.cnf"},
      {"Read", R"({"file_path":"src/relative.ts"})", "Read", "src/relative.ts"},
      {"Write", R"({"file_path":"/ws/vel-12/NOTES.md","content":"x"})", "Wrote", "NOTES.md"},
      {"Edit", R"({"file_path":"/ws/vel-12/a/b.go"})", "Edited", "a/b.go"},
      {"MultiEdit", R"({"file_path":"/ws/vel-12/a/c.go"})", "Edited", "a/c.go"},
      {"NotebookEdit", R"({"notebook_path":"/ws/vel-12/n.ipynb","file_path":"/ws/vel-12/x"})", "Edited", "n.ipynb"},
      {"Glob", R"({"pattern":"**/*.ts"})", "Searched", "**/*.ts"},
      {"Grep", R"({"pattern":"api_key=[a-z]+"})", "Searched", "api_key=***"},
      {"Bash", R"({"command":"  make test\nrm -rf build\necho done\n"})", "Ran", "make test"},
      {"Bash", R"({"command":"\n\n  git push origin HEAD  \r\n git status"})", "Ran", "git push origin HEAD"},
      {"Task", R"({"description":"Review the schema","prompt":"long"})", "Delegated", "Review the schema"},
      {"Agent", R"({"description":"Find callers"})", "Delegated", "Find callers"},
      {"WebFetch", R"({"url":"https://bob:pa55@example.com/doc"})", "Fetched", "https://***@example.com/doc"},
      {"WebSearch", R"({"query":"re2 word boundary"})", "Searched the web", "re2 word boundary"},
      {"mcp__linear-server__update_issue", R"({"id":"VEL-12"})", "Linear", "update_issue"},
      {"Frobnicate", R"({"x":1})", "Used", "Frobnicate"},
      {"mcp__github__create_pr", "{}", "Used", "mcp__github__create_pr"},
      // Malformed input: empty parameters, never an error.
      {"Read", "{not json", "Read", ""},
      {"Read", R"({"file_path":42})", "Read", ""},
      {"Bash", R"(["make"])", "Ran", ""},
      {"Bash", "", "Ran", ""},
      {"WebFetch", R"({"url":null})", "Fetched", ""},
  };
  for (const auto& c : cases) {
    auto a = describe(c.name, c.input, "", "/ws/vel-12", {});
    ASSERT_TRUE(a.has_value()) << c.name << " " << c.input;
    EXPECT_EQ(a->action, c.action) << c.name << " " << c.input;
    EXPECT_EQ(a->parameter(), c.parameter) << c.name << " " << c.input;
    EXPECT_EQ(a->params.size(), 1u);
    EXPECT_EQ(a->more, 0);
    EXPECT_FALSE(a->ephemeral);
    EXPECT_TRUE(a->text.empty());
  }
}

TEST(Describe, StepsNotShown) {
  for (const char* name : {"TodoWrite", "StructuredOutput"}) {
    EXPECT_FALSE(describe(name, R"({"todos":[]})", "", "/ws", {}).has_value()) << name;
  }
  for (const char* blank : {"", "   ", "\n\n\t\n", " \r\n\v\f "}) {
    EXPECT_FALSE(describe("", "", blank, "/ws", {}).has_value()) << blank;
  }
}

TEST(Describe, ParametersAreRedactedAndClipped) {
  const std::vector<std::string> secrets = {"vel-12-add-login", "/ws/vel-12"};
  // The branch and worktree are workspace values: hidden in a command line...
  auto ran = describe("Bash", R"({"command":"git -C /ws/vel-12 push origin vel-12-add-login"})", "", "/ws/vel-12",
                      secrets);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->parameter(), "git -C *** push origin ***");
  // ...but a path is shortened, never redacted.
  auto read = describe("Read", R"({"file_path":"/ws/vel-12/src/vel-12-add-login.ts"})", "", "/ws/vel-12", secrets);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->parameter(), "src/vel-12-add-login.ts");

  auto long_cmd = describe("Bash", R"({"command":")" + repeat("a", 200) + R"("})", "", "/ws", {});
  ASSERT_TRUE(long_cmd);
  EXPECT_EQ(long_cmd->parameter(), repeat("a", 119) + "…");
  auto exact = describe("Grep", R"({"pattern":")" + repeat("b", 120) + R"("})", "", "/ws", {});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->parameter(), repeat("b", 120));
}

struct ThoughtCase {
  std::string text, want;
};

TEST(Describe, Thoughts) {
  const std::vector<ThoughtCase> cases = {
      {"Looking at the tests.", "Looking at the tests."},
      {"  First line\nsecond   line\t\ttabbed  \n\nNext paragraph is dropped.", "First line second line tabbed"},
      {"\n\n  Leading blank lines are trimmed first.\n\nrest", "Leading blank lines are trimmed first."},
      {"Set GITHUB_TOKEN=ghp_abcdefghijklmnop before pushing", "Set GITHUB_TOKEN=*** before pushing"},
      {"The value is s3cret-value-99 here", "The value is *** here"},
      {repeat("x", 280), repeat("x", 280)},
      {repeat("x", 300), repeat("x", 279) + "…"},
      {repeat("é", 300), repeat("é", 279) + "…"},
      {repeat("word\n", 100), repeat("word ", 56).substr(0, 279) + "…"},
  };
  for (const auto& c : cases) {
    auto a = describe("", "", c.text, "/ws", {"s3cret-value-99"});
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->text, c.want);
    EXPECT_TRUE(a->thought());
    EXPECT_TRUE(a->ephemeral);
    EXPECT_TRUE(a->params.empty());
  }
}

struct RelCase {
  std::string path, dir, want;
};

TEST(RelPath, Table) {
  const std::vector<RelCase> cases = {
      {"", "/ws/vel-12", ""},
      {"src/a.ts", "/ws/vel-12", "src/a.ts"},
      {"./a.ts", "/ws/vel-12", "./a.ts"},
      {"/ws/vel-12/src/a.ts", "/ws/vel-12", "src/a.ts"},
      {"/ws/vel-12/src/../b.ts", "/ws/vel-12", "b.ts"},
      {"/ws/vel-12//src/./c.ts", "/ws/vel-12/", "src/c.ts"},
      {"/ws/vel-12", "/ws/vel-12", "."},
      {"/ws/vel-12/", "/ws/vel-12", "."},
      {"/ws/vel-123/x.ts", "/ws/vel-12", "x.ts"},  // a sibling folder sharing a prefix is outside
      {"/etc/passwd", "/ws/vel-12", "passwd"},
      {"/ws/vel-12/../../etc/hosts", "/ws/vel-12", "hosts"},
      {"/ws/dir/", "/ws/vel-12", "dir"},
      {"/a/b.ts", "relative/dir", "b.ts"},
      {"/a/b.ts", "", "b.ts"},
      {"/a/b.ts", "/", "a/b.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(relPath(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

struct RedactCase {
  std::string text;
  std::vector<std::string> secrets;
  std::string want;
};

TEST(Redact, Steps) {
  const std::vector<RedactCase> cases = {
      // 1. Known values, in list order.
      {"git push origin vel-12-add-login", {"vel-12-add-login"}, "git push origin ***"},
      {"a=xyzzy123 b=xyzzy123", {"xyzzy123"}, "a=*** b=***"},
      {"abc12345xyz", {"abc12345xyz", "abc12345"}, "***"},
      {"abc12345xyz", {"abc12345", "abc12345xyz"}, "***xyz"},
      {"nothing to hide", {""}, "nothing to hide"},
      // 2. Secret-looking assignments.
      {"GITHUB_TOKEN=abc123 make", {}, "GITHUB_TOKEN=*** make"},
      {R"(export DB_PASSWORD="hello world" && run)", {}, "export DB_PASSWORD=*** && run"},
      {"api_key='a b c' next", {}, "api_key=*** next"},
      {"Secret=xyz", {}, "Secret=***"},
      {"mypassx=1 passwd=2 credentials=3", {}, "mypassx=*** passwd=*** credentials=***"},
      {"x-token=abc", {}, "x-token=***"},
      {R"(PASSWORD="unclosed value)", {}, "PASSWORD=*** value"},
      {"path=/usr/bin mode=fast", {}, "path=/usr/bin mode=fast"},
      {"TOKEN = spaced", {}, "TOKEN = spaced"},
      {"PASSWORD=pässwört next", {}, "PASSWORD=*** next"},
      {"TOKEN=\xff\xfe end", {}, "TOKEN=*** end"},
      {"clé=valeur", {}, "clé=valeur"},
      // 3. Credentials in URLs.
      {"git clone https://bob:pa55word@github.com/acme/app.git", {}, "git clone https://***@github.com/acme/app.git"},
      {"https://bob@github.com/x", {}, "https://bob@github.com/x"},
      {"ftp://u:p@h and https://v:q@k", {}, "ftp://***@h and https://***@k"},
      {"https://üser:päss@hôst/", {}, "https://***@hôst/"},
      // 4. Authorization headers.
      {R"(curl -H "Authorization: Bearer abc.def-ghi" x)", {}, R"(curl -H "Authorization: Bearer ***" x)"},
      {"authorization: token tok123", {}, "authorization: token ***"},
      {"AUTHORIZATION:Basic dXNlcjpwYXNz", {}, "AUTHORIZATION:Basic ***"},
      {"Authorization: rawcredential", {}, "Authorization: ***"},
      {R"(-H 'Authorization: Bearer xyz')", {}, R"(-H 'Authorization: Bearer ***')"},
      // 5. Known token formats are covered below, prefix by prefix.
      // Steps run in order on each other's output.
      {"GITHUB_TOKEN=ghp_abcdefghijkl", {}, "GITHUB_TOKEN=***"},
      {"curl https://x:ghp_abcdefghijkl@h", {}, "curl https://***@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets), c.want) << c.text;
}

TEST(Redact, TokenPrefixes) {
  const std::vector<std::string> prefixes = {"ghp_", "gho_", "ghs_", "ghu_", "github_pat_", "sk-", "kep_",
                                             "lin_api_", "lin_oauth_", "xoxa-", "xoxb-", "xoxp-", "xoxr-"};
  for (const auto& p : prefixes) {
    EXPECT_EQ(redact("use " + p + "Ab12_-", {}), "use ***") << p;                   // six characters
    EXPECT_EQ(redact("(" + p + "abcdefghijkl0123)", {}), "(***)") << p;              // at a boundary
    EXPECT_EQ(redact("use " + p + "Ab12_", {}), "use " + p + "Ab12_") << p;          // five: too short
    EXPECT_EQ(redact("x" + p + "abcdefghij", {}), "x" + p + "abcdefghij") << p;      // inside a word
    EXPECT_EQ(redact("9" + p + "abcdefghij", {}), "9" + p + "abcdefghij") << p;      // inside a word
  }
  EXPECT_EQ(redact("GHP_abcdefghij", {}), "GHP_abcdefghij");  // the formats are case-sensitive
}

TEST(Redact, SecretsOfTheWorkspaceEnvironment) {
  auto secrets = secretsOf({{"SEVEN", "abcd123"}, {"EIGHT", "wxyz5678"}, {"EMPTY", ""}, {"SAME", "wxyz5678"}});
  EXPECT_EQ(secrets, std::vector<std::string>{"wxyz5678"});
  EXPECT_EQ(redact("echo abcd123 wxyz5678", secrets), "echo abcd123 ***");

  auto nested = secretsOf({{"KEP_REPO", "/home/dev/app"}, {"KEP_WORKTREE", "/home/dev/app-trees/vel-1"}});
  EXPECT_EQ(redact("cd /home/dev/app-trees/vel-1 && ls /home/dev/app", nested), "cd *** && ls ***");
}

struct ClipCase {
  std::string text;
  size_t max;
  std::string want;
};

TEST(Clip, CountsCodePoints) {
  const std::vector<ClipCase> cases = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"ééé", 3, "ééé"},
      {"éééé", 3, "éé…"},
      {"日本語テキスト", 4, "日本語…"},
      {"😀😀😀😀", 3, "😀😀…"},
      {"a😀b", 3, "a😀b"},
      {"\xff\xfe\xfd\xfc", 3, "\xff\xfe…"},
      {"abcd", 1, "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.max), c.want) << c.text;
}

TEST(Activity, Parameter) {
  Activity a;
  a.action = "Read";
  a.params = {"a.ts", "b.ts", "c.ts"};
  EXPECT_EQ(a.parameter(), "a.ts, b.ts, c.ts");
  a.more = 2;
  EXPECT_EQ(a.parameter(), "a.ts, b.ts, c.ts +2 more");
}

}  // namespace
}  // namespace kep::orchestrator
