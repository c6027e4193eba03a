// The pure text rules: hook output, brief expansion, whole-path matching, branch names.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kep/workspace/workspace.h"

namespace kep::workspace {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(ParseHookOutput, KeepsOnlyWellFormedAssignments) {
  auto vars = parseHookOutput(
      "PORT=8110\n"
      "  WEB_PORT=5210  \n"
      "OPTS=a=1,b=2\n"
      "EMPTY=\n"
      "export FOO=1\n"
      "foo=1\n"
      "1FOO=1\n"
      "no equals here\n"
      "=value\n"
      "_UNDER_9=x\r\n"
      "PORT=8111\n"
      "LAST=unterminated");
  EXPECT_EQ(vars, (Vars{{"PORT", "8111"},
                        {"WEB_PORT", "5210"},
                        {"OPTS", "a=1,b=2"},
                        {"EMPTY", ""},
                        {"_UNDER_9", "x"},
                        {"LAST", "unterminated"}}));
}

TEST(ParseHookOutput, AnOverlongLineEndsTheReading) {
  std::string out = "A=1\nB=" + std::string(10 << 20, 'x') + "\nC=3\n";
  EXPECT_EQ(parseHookOutput(out), (Vars{{"A", "1"}}));
  // Just under the limit still counts.
  std::string fits = "A=" + std::string(64 * 1024 - 2, 'y') + "\nC=3\n";
  EXPECT_EQ(parseHookOutput(fits).size(), 2u);
}

TEST(ParseHookOutput, UnicodeWhiteSpaceAroundALineIsTrimmed) {
  auto vars = parseHookOutput("\u00a0PORT=8110\u3000\nHOST=a\u00a0b\u2003\n");
  EXPECT_EQ(vars, (Vars{{"PORT", "8110"}, {"HOST", "a\u00a0b"}}));
}

TEST(ParseHookOutput, InvalidUTF8ValuesPassThrough) {
  auto vars = parseHookOutput("BIN=\xff\xfe\x80\n" "N\xff" "AME=1\n");
  EXPECT_EQ(vars, (Vars{{"BIN", "\xff\xfe\x80"}}));
}

TEST(ExpandBrief, FollowsShellExpansionRules) {
  Vars env{{"PORT", "8110"}, {"KEP_BRANCH", "vel-12-x"}, {"A", "a"}, {"A_B", "ab"}, {"odd name", "odd"}};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"no references", "no references"},
      {"port $PORT.", "port 8110."},
      {"branch ${KEP_BRANCH}!", "branch vel-12-x!"},
      {"$A_B and ${A}_B", "ab and a_B"},
      {"missing [$NOPE] [${NOPE}]", "missing [] []"},
      {"braces take any text: ${odd name}", "braces take any text: odd"},
      {"digit $1x special $* $# $$ $@ $! $? $-", "digit x special       "},
      {"${*} stays special", " stays special"},
      {"empty ${} braces", "empty  braces"},
      {"unclosed ${PORT and more", "unclosed PORT and more"},
      {"price $ 5 and 100%$", "price $ 5 and 100%$"},
      {"$.dot $/slash", "$.dot $/slash"},
      {"ends with $", "ends with $"},
      {"$", "$"},
      {"", ""},
      {"$PORT$PORT", "81108110"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandBrief(c.in, env), c.want) << c.in;
}

TEST(CommandMentionsDir, MatchesTheFolderAsAWholePath) {
  const std::string dir = "/w/kep-worktrees/vel-1";
  struct Case {
    std::string cmd;
    bool want;
  } cases[] = {
      {"node /w/kep-worktrees/vel-1/server.js", true},
      {"vite --root /w/kep-worktrees/vel-1", true},
      {"vite --root /w/kep-worktrees/vel-1 --port 5210", true},
      {"sh -c cd\t/w/kep-worktrees/vel-1\tx", true},
      {"node /w/kep-worktrees/vel-12/server.js", false},
      {"node /w/kep-worktrees/vel-1-old/server.js", false},
      {"node /w/kep-worktrees/vel-12 /w/kep-worktrees/vel-1/x", true},
      {"node /elsewhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commandMentionsDir(c.cmd, dir), c.want) << c.cmd;
  EXPECT_TRUE(commandMentionsDir("node /w/kep-worktrees/vel-1/a", dir + "/"));
  EXPECT_FALSE(commandMentionsDir("anything at all", ""));
}

TEST(BranchName, LowerCasedAsciiWordsOfTheTitle) {
  struct Case {
    std::string id, title, want;
  } cases[] = {
      {"VEL-12", "Add OAuth login!", "vel-12-add-oauth-login"},
      {"VEL-7", "Fix: login 500s on Safari \xE2\x80\x94 again & again, and more", "vel-7-fix-login-500s-on-safari"},
      {"VEL-12", "", "vel-12-"},
      {"VEL-12", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "vel-12-t"},
      {"VEL-12", "!!!", "vel-12-"},
      {"VEL-3", "Caf\xC3\xA9 menu", "vel-3-caf-menu"},
      {"proj-abcd1234", "Plan the thing", "proj-abcd1234-plan-the-thing"},
      {"VEL-9", "one two three four five six seven", "vel-9-one-two-three-four-five"},
  };
  for (const auto& c : cases) EXPECT_EQ(BranchName(c.id, c.title), c.want) << c.title;
}

}  // namespace
}  // namespace kep::workspace
