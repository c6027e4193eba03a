#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "kep/scaffold/answers.h"
#include "kep/store/store.h"
#include "support/temp_dir.h"

namespace kep::scaffold {
namespace {

using kep::testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Previous, NothingSavedGivesEmptyAnswers) {
  TempDir dir;
  EXPECT_EQ(Previous(dir.path()), Answers{});
}

TEST(Previous, KepEnvOverridesInitJson) {
  struct Case {
    const char* env;
    std::string want_repo;
    int want_parallel;
    std::string want_team;
  };
  const Case cases[] = {
      {"GITHUB_REPO=acme/other\nMAX_PARALLEL=2\nLINEAR_TEAM_KEY=VEL\n", "acme/other", 2, "VEL"},
      {"GITHUB_REPO=\nMAX_PARALLEL=three\n", "acme/shop", 4, ""},
      // A settings file that cannot be read contributes nothing instead of failing.
      {nullptr, "acme/shop", 4, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(".kep/local/init.json", R"({"GitHubRepo": "acme/shop", "MaxParallel": 4, "Unknown": [1]})");
    std::string env = c.env ? c.env : "GITHUB_REPO=acme/x" + std::string(1 << 20, 'x') + "\n";
    dir.write(".kep/local/kep.env", env);
    Answers a = Previous(dir.path());
    EXPECT_EQ(a.GitHubRepo, c.want_repo) << (c.env ? c.env : "long line");
    EXPECT_EQ(a.MaxParallel, c.want_parallel);
    EXPECT_EQ(a.LinearTeamKey, c.want_team);
  }
}

TEST(Previous, UndecodableInitJsonIsIgnoredWhole) {
  for (const char* bad : {"not json", "[1,2]", R"({"Name": "shop", "PRCap": "lots"})",
                          R"({"Name": "shop", "Stack": {"Notes": [1]}})", R"({"Name": 3})"}) {
    TempDir dir;
    dir.write(".kep/local/init.json", bad);
    EXPECT_EQ(Previous(dir.path()), Answers{}) << bad;
  }
}

TEST(SaveAnswers, WritesIndentedPrivateJsonWithNullListsAndNoTrailingNewline) {
  TempDir dir;
  Answers a;
  a.Name = "shop";
  a.Rules = {"money is never a float"};
  a.PRCap = 250;
  ASSERT_TRUE(SaveAnswers(dir.path(), a));
  std::string path = dir / ".kep/local/init.json";
  auto text = fs::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(*text,
            "{\n"
            "  \"Name\": \"shop\",\n"
            "  \"Description\": \"\",\n"
            "  \"InScope\": null,\n"
            "  \"OutOfScope\": null,\n"
            "  \"Stack\": {\n"
            "    \"Preset\": \"\",\n"
            "    \"Language\": \"\",\n"
            "    \"Backend\": \"\",\n"
            "    \"Frontend\": \"\",\n"
            "    \"Database\": \"\",\n"
            "    \"Auth\": \"\",\n"
            "    \"Testing\": \"\",\n"
            "    \"PackageManager\": \"\",\n"
            "    \"Notes\": null\n"
            "  },\n"
            "  \"CheckCmd\": \"\",\n"
            "  \"RunCmds\": null,\n"
            "  \"MigrateCmd\": \"\",\n"
            "  \"Rules\": [\n"
            "    \"money is never a float\"\n"
            "  ],\n"
            "  \"PRCap\": 250,\n"
            "  \"NeedsDB\": false,\n"
            "  \"GitHubRepo\": \"\",\n"
            "  \"MaxParallel\": 0,\n"
            "  \"Teams\": null,\n"
            "  \"Alias\": \"\",\n"
            "  \"RepoDescription\": \"\"\n"
            "}");
}

TEST(SaveAnswers, RoundTripsEveryField) {
  TempDir dir;
  Answers a;
  a.Name = "shop";
  a.Description = "A shop.";
  a.InScope = {"cart"};
  a.OutOfScope = {"refunds"};
  a.Stack = {"custom", "Go", "chi", "None", "PostgreSQL", "Clerk", "go test", "", {"no floats"}};
  a.CheckCmd = "make check";
  a.RunCmds = {"go run ."};
  a.MigrateCmd = "make migrate";
  a.Rules = {"r"};
  a.PRCap = 300;
  a.NeedsDB = true;
  a.GitHubRepo = "acme/shop";
  a.MaxParallel = 2;
  a.Teams = {"VEL", "OPS"};
  a.Alias = "shop";
  a.RepoDescription = "the shop";
  a.LinearTeamKey = "VEL";
  a.FirstIssue = "VEL-1";
  ASSERT_TRUE(SaveAnswers(dir.path(), a));
  EXPECT_EQ(Previous(dir.path()), a);
}

TEST(PreviousToken, CreatesTheEmptyStoreAndReadsTheTokenAndItsRelay) {
  TempDir dir;
  EXPECT_EQ(previousToken(dir.path()), "");
  EXPECT_EQ(previousRelayURL(dir.path()), "");
  EXPECT_TRUE(fs::isDir(dir / ".kep/local/state"));
  {
    auto st = store::Store::Open(dir / ".kep/local/state");
    ASSERT_TRUE(st);
    st->Set("relay.token", "tok-123");
    st->Set("relay.url", "https://relay.acme.test");
  }
  EXPECT_EQ(previousToken(dir.path()), "tok-123");
  EXPECT_EQ(previousRelayURL(dir.path()), "https://relay.acme.test");
}

}  // namespace
}  // namespace kep::scaffold
