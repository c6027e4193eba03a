/*
 * Tests for registering a repository in a relay's registry: finding its entry, the defaults a form
 * starts from, parsing typed team keys, and settling which repository is each team's default.
 * settleDefaults asks one question per team that another registered repository also builds,
 * through a callback returning the chosen option's index. It updates the registration in place and
 * returns the changes other entries need.
 */
#include "kep/scaffold/registration.h"

#include <gtest/gtest.h>

namespace kep::scaffold {
namespace {

using protocol::RepoInfo;
using protocol::RepoRegistration;
using Keys = std::vector<std::string>;

// Fields in order: repository, alias, description, teams built, teams it is default for; the
// second and third entries name the same repository in different case.
const std::vector<RepoInfo> kRegistry = {
    {"owner/api", "api", "the HTTP API", {"VEL", "OPS"}, {"VEL"}},
    {"Owner/Web-App", "old", "stale entry", {"OPS"}, {}},
    {"owner/web-app", "web", "the web client", {"VEL", "OPS"}, {"OPS"}},
    {"owner/docs", "docs", "", {"DOC"}, {"DOC"}},
};

TEST(Registration, TheRegistryEntryAndWhatItPreselects) {
  Answers a;
  a.GitHubRepo = "OWNER/WEB-APP";
  a.LinearTeamKey = "ENG";
  a.Alias = "saved";
  a.RepoDescription = "saved description";
  // Lookup ignores case, so the upper-case name still finds an entry.
  auto entry = registryEntry(kRegistry, a.GitHubRepo);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Alias, "web");  // the last entry naming it
  // With an entry, its teams, alias and description take precedence over the saved answers.
  EXPECT_EQ(preselectedTeams(entry, a), (Keys{"VEL", "OPS"}));
  EXPECT_EQ(defaultAlias(entry, a), "web");
  EXPECT_EQ(defaultRepoDescription(entry, a), "the web client");

  // A repository new to the relay: the saved answers, then an older kep.env's single key.
  a.GitHubRepo = "owner/New-Thing";
  entry = registryEntry(kRegistry, a.GitHubRepo);
  EXPECT_FALSE(entry.has_value());
  // Without an entry, saved Teams come first, and the single LinearTeamKey is used only while
  // Teams is empty.
  EXPECT_EQ(preselectedTeams(entry, a), Keys{"ENG"});
  a.Teams = {"VEL"};
  EXPECT_EQ(preselectedTeams(entry, a), Keys{"VEL"});
  EXPECT_EQ(defaultAlias(entry, a), "saved");
  EXPECT_EQ(defaultRepoDescription(entry, a), "saved description");
  a.Alias = " ";
  // A blank alias falls through to the part after the slash, lower-cased; with no slash nothing
  // can be derived, so the alias is empty.
  EXPECT_EQ(defaultAlias(entry, a), "new-thing");
  a.GitHubRepo = "no-slash";
  EXPECT_EQ(defaultAlias(entry, a), "");
  EXPECT_TRUE(preselectedTeams(entry, Answers{}).empty());
}

TEST(Registration, TypedTeamKeys) {
  struct Case {
    const char* typed;
    Keys want;
  } cases[] = {
      {"vel, ops", {"VEL", "OPS"}},
      {"VEL,ops ,, eng\t", {"VEL", "OPS", "ENG"}},
      {"  ", {}},
  };
  // Keys are split on commas, trimmed of spaces and tabs, upper-cased, and empty pieces dropped,
  // so a blank line gives no keys.
  for (const auto& c : cases) EXPECT_EQ(parseTeamKeys(c.typed), c.want) << c.typed;
}

TEST(Registration, ATeamNobodyElseBuildsNeedsNoQuestion) {
  RepoRegistration reg{"owner/new", "new", "", {"ENG", "DOC"}, {}};
  std::vector<std::string> asked;
  // ENG has no other builder and becomes a default without a question; DOC is built by owner/docs,
  // so it is asked, and answer 0 picks this repository.
  auto changes = settleDefaults(kRegistry, std::nullopt, reg, [&](const DefaultQuestion& q) {
    asked.push_back(q.Key);
    return size_t{0};
  });
  EXPECT_EQ(asked, Keys{"DOC"});
  EXPECT_EQ(reg.DefaultFor, (Keys{"ENG", "DOC"}));
  EXPECT_TRUE(changes.empty());  // this one chosen: nobody else's default is taken away
}

TEST(Registration, TheQuestionPreselectsTheCurrentDefault) {
  auto entry = registryEntry(kRegistry, "owner/web-app");
  RepoRegistration reg{"owner/web-app", "web", "", {"VEL", "OPS"}, {}};
  std::vector<DefaultQuestion> asked;
  // Answering with the preselection leaves each team's default where it already was.
  settleDefaults(kRegistry, entry, reg, [&](const DefaultQuestion& q) {
    asked.push_back(q);
    return q.Preselected;
  });
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Text, "VEL has several repos. Which one builds its issues without a repo label?");
  EXPECT_EQ(asked[0].Options,
            (Keys{"owner/web-app (this one)", "owner/api", "None: VEL's issues must carry a repo label"}));
  EXPECT_EQ(asked[0].Preselected, 1u);  // owner/api is VEL's default
  // OPS: the other builders are owner/api (no default) and the stale spelling of this very
  // repository is not another builder; this repository holds the default.
  EXPECT_EQ(asked[1].Options, (Keys{"owner/web-app (this one)", "owner/api", "None: OPS's issues must carry a repo label"}));
  EXPECT_EQ(asked[1].Preselected, 0u);
  EXPECT_EQ(reg.DefaultFor, Keys{"OPS"});
}

TEST(Registration, ChoosingNoDefaultDropsItFromEveryOtherBuilder) {
  RepoRegistration reg{"owner/new", "new", "", {"VEL", "DOC"}, {}};
  auto changes = settleDefaults(kRegistry, std::nullopt, reg,
                                [](const DefaultQuestion& q) { return q.Options.size() - 1; });
  EXPECT_TRUE(reg.DefaultFor.empty());
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Info.Repo, "owner/api");
  EXPECT_EQ(changes[0].Drop, Keys{"VEL"});
  // Registration() rebuilds the other entry as sent: repository and teams kept, alias and
  // description empty, and only the defaults left after the drop.
  auto api = changes[0].Registration();
  EXPECT_EQ(api.Repo, "owner/api");
  EXPECT_EQ(api.Teams, (Keys{"VEL", "OPS"}));
  EXPECT_TRUE(api.Alias.empty());
  EXPECT_TRUE(api.Description.empty());
  EXPECT_TRUE(api.DefaultFor.empty());  // its only default gone: no defaultFor on the wire
  EXPECT_EQ(changes[1].Info.Repo, "owner/docs");
  EXPECT_EQ(changes[1].Registration().DefaultFor, Keys{});
}

TEST(Registration, ChoosingAnotherBuilderAddsTheKeyToItsDefaultsOnly) {
  RepoRegistration reg{"owner/new", "new", "", {"OPS", "VEL"}, {}};
  // OPS: owner/api (not yet its default); VEL: owner/api again (already its default).
  auto changes = settleDefaults(kRegistry, std::nullopt, reg, [](const DefaultQuestion&) { return size_t{1}; });
  EXPECT_TRUE(reg.DefaultFor.empty());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Make, Keys{"OPS"});
  EXPECT_EQ(changes[0].Registration().DefaultFor, (Keys{"OPS", "VEL"}));

  // An answer outside the options counts as choosing no default.
  RepoRegistration again{"owner/new", "new", "", {"DOC"}, {}};
  changes = settleDefaults(kRegistry, std::nullopt, again, [](const DefaultQuestion&) { return size_t{99}; });
  EXPECT_TRUE(again.DefaultFor.empty());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Drop, Keys{"DOC"});
}

}  // namespace
}  // namespace kep::scaffold
