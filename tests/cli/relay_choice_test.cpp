// Which relay a command talks to, from KEP_RELAY_URL, the build's default, the relay the
// sign-in remembers and whether there is a token.
#include <gtest/gtest.h>

#include "kep/cli/relay_choice.h"

namespace kep::cli {
namespace {

TEST(ChooseRelay, TheTokenOnlyGoesWhereItCameFrom) {
  struct Case {
    const char* name;
    std::string env, built_in, remembered;
    bool token;
    std::string url, signed_in;
    bool record;
  } cases[] = {
      {"nothing anywhere", "", "", "", false, "", "", false},
      {"only the environment", "https://a", "", "", false, "https://a", "", false},
      {"only the remembered relay", "", "", "https://a", true, "https://a", "", false},
      {"the remembered relay beats the built-in one", "", "https://built", "https://a", true, "https://a", "", false},
      {"the environment names the same relay", "https://a", "", "https://a", true, "https://a", "", false},
      {"the environment names another relay", "https://b", "", "https://a", true, "https://b", "https://a", false},
      {"another relay, signed out: a new sign-in may go there", "https://b", "", "https://a", false, "https://b", "",
       false},
      {"an old sign-in meets its first relay", "https://a", "", "", true, "https://a", "", true},
      {"an old sign-in and the built-in relay", "", "https://built", "", true, "https://built", "", true},
      {"an old sign-in and no relay at all", "", "", "", true, "", "", false},
      {"signed out, the built-in relay", "", "https://built", "", false, "https://built", "", false},
  };
  for (const auto& c : cases) {
    RelayChoice got = chooseRelay(c.env, c.built_in, c.remembered, c.token);
    EXPECT_EQ(got.url, c.url) << c.name;
    EXPECT_EQ(got.signed_in, c.signed_in) << c.name;
    EXPECT_EQ(got.record, c.record) << c.name;
  }
}

TEST(ChooseRelay, TheRefusalNamesBothRelaysWithoutPasswords) {
  RelayChoice c = chooseRelay("https://bob:hunter2@b.example\x1b[2J", "", "https://a.example", true);
  EXPECT_EQ(otherRelayError(c).message(),
            "KEP_RELAY_URL names https://bob:***@b.example\\x1b[2J, but this machine is signed in to "
            "https://a.example: run `kep login` to sign in to https://bob:***@b.example\\x1b[2J, or unset "
            "KEP_RELAY_URL");
}

}  // namespace
}  // namespace kep::cli
