#include "kep/brief/sections.h"

#include <gtest/gtest.h>

#include "kep/base/text.h"
#include "kep/brief/brief.h"

namespace kep::brief {
namespace {

TEST(QuoteAnswer, EveryLineStartsWithMarker) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"yes", "> yes"},
      {"", "> "},
      {"one\n\nthree", "> one\n> \n> three"},
      {"trailing\n", "> trailing\n> "},
      {"\n\n", "> \n> \n> "},
      {"cr\r\nlf", "> cr\r\n> lf"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteAnswer(c.in), c.want) << c.in;
}

TEST(Repos, SectionOnlyForTwoOrMore) {
  EXPECT_EQ(repos({}), "");
  std::vector<RepoInfo> one = {{"acme/web", "web", "The app", {"VEL"}}};
  EXPECT_EQ(repos(one), "");

  std::vector<RepoInfo> two = {
      {"acme/web", "", "", {"VEL", "OPS"}},
      {"acme/api", "api", "Reports API", {}},
  };
  EXPECT_EQ(repos(two),
            "\n## Repos these teams build in\n\nYou are working in one of them. If you split, each slice changes "
            "exactly one repo: label it `repo/<alias>` and report that alias as the slice's `repo`.\n\n"
            "- `(no alias yet)`: acme/web, teams VEL, OPS\n"
            "- `api`: acme/api, teams . Reports API\n");
}

TEST(Environment, ExtraIsTrimmedAndBlankExtraAddsNothing) {
  Input in{.Worktree = "/w", .Branch = "b", .Extra = " \t\n \r\n"};
  std::string bare = environment(in);
  EXPECT_TRUE(text::endsWith(bare, "- Stop every server or watcher you start before you finish.\n")) << bare;

  in.Extra = "\n\n  Use port 4100.\n  Then stop.  \n";
  EXPECT_EQ(environment(in), bare + "\nUse port 4100.\n  Then stop.\n");
}

TEST(Task, UnknownStageIsEmptyAndTitlesNameTheRole) {
  Input in{.Identifier = "VEL-1", .Branch = "b", .Reason = "first"};
  EXPECT_EQ(task("planner", in), "");
  EXPECT_EQ(task("", in), "");
  EXPECT_EQ(stageTitle("update"), "developer (updating the branch)");
  EXPECT_EQ(stageTitle("resolve"), "architect (resolving conflicts)");
  EXPECT_EQ(stageTitle("qa"), "qa");
}

TEST(Task, DeveloperParagraphEndsBareForUnlistedReasons) {
  for (std::string reason : {"retry", "conflicts", "answered", ""}) {
    Input in{.Identifier = "VEL-1", .Branch = "b", .Reason = reason};
    EXPECT_TRUE(text::endsWith(task("developer", in), "Commit when the gate is green; don't push. ")) << reason;
  }
}

TEST(For, ConflictsNoteSkipsResolveAndRetryNeedsAProblem) {
  Input in{.Identifier = "VEL-1", .Branch = "b", .Reason = "conflicts"};
  constexpr std::string_view note = "Leave the `conflicts` label on the issue";
  for (std::string stage : {"architect", "developer", "qa", "reviewer", "update"}) {
    EXPECT_TRUE(text::contains(For(stage, in), note)) << stage;
  }
  EXPECT_FALSE(text::contains(For("resolve", in), note));

  in.Reason = "retry";
  EXPECT_FALSE(text::contains(For("qa", in), "This is a retry"));
  in.Problem = "p";
  EXPECT_TRUE(text::contains(For("qa", in), "Linear doesn't match it: p. Finish"));
}

}  // namespace
}  // namespace kep::brief
