// `kep login`, `kep whoami` and `kep logout`: the built program, as a user runs it, against
// the sandbox relay over loopback HTTP.

#include <fstream>

#include "e2e_world.h"
#include "kep/base/fs.h"
#include "support/paths.h"

namespace kep::e2e::testing {
namespace {

class Account : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    home_ = git_->dir() / "kephome";
    ASSERT_TRUE(fs::mkdirAll(home_, 0700).has_value());
    writeEnv("GITHUB_REPO=acme/app\nKEP_REPO=" + git_->repo() + "\n");
  }
  void writeEnv(const std::string& text) {
    std::ofstream(home_ + "/kep.env", std::ios::trunc) << text;
  }
  shell::Output kep(const std::vector<std::string>& args) {
    return runProgram(kep::testing::paths::kKep, args, {"KEP_HOME=" + home_, "KEP_RELAY_URL=" + base_});
  }
  std::string home_;
};

std::string describe(const shell::Output& o) {
  return "exit " + std::to_string(o.exit_code) + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err;
}

TEST_F(Account, LoginWhoamiLogoutRoundTrip) {
  auto login = kep({"login"});
  ASSERT_EQ(login.exit_code, 0) << describe(login);
  EXPECT_NE(login.out.find("  Open " + base_), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("  and confirm the code "), std::string::npos) << login.out;
  const std::string email = me_["email"].get<std::string>();
  const std::string tenant = me_["tenant"].get<std::string>();
  const std::string linear_name = me_["linearName"].get<std::string>();
  EXPECT_NE(login.out.find("  ✓ Signed in as " + email + " in " + tenant + " (Linear: " + linear_name + ")\n"),
            std::string::npos)
      << login.out;

  auto who = kep({"whoami"});
  ASSERT_EQ(who.exit_code, 0) << describe(who);
  EXPECT_EQ(who.out, email + " in " + tenant + " (Linear: " + linear_name + ") on " + base_ + "\n");

  auto out = kep({"logout"});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  EXPECT_EQ(out.out, "Signed out.\n");

  auto again = kep({"whoami"});
  EXPECT_EQ(again.exit_code, 1) << describe(again);
  EXPECT_EQ(again.err, "kep: not signed in to the relay: run `kep login`\n");

  auto twice = kep({"logout"});
  EXPECT_EQ(twice.exit_code, 0) << describe(twice);
  EXPECT_EQ(twice.out, "Signed out.\n");
}

// The token login stored is the one the relay forgets at logout: signing in again works, and
// whoami answers for the new sign-in.
TEST_F(Account, LoginAfterLogoutSignsInAgain) {
  ASSERT_EQ(kep({"login"}).exit_code, 0);
  ASSERT_EQ(kep({"logout"}).exit_code, 0);
  auto login = kep({"login"});
  ASSERT_EQ(login.exit_code, 0) << describe(login);
  auto who = kep({"whoami"});
  EXPECT_EQ(who.exit_code, 0) << describe(who);
}

// login is strict: without the repository settings it refuses before talking to the relay.
TEST_F(Account, LoginRefusesIncompleteConfiguration) {
  struct Case {
    const char* name;
    std::string env;
  };
  const Case cases[] = {
      {"no GITHUB_REPO", "KEP_REPO=" + git_->repo() + "\n"},
      {"not a git repository", "GITHUB_REPO=acme/app\nKEP_REPO=" + home_ + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeEnv(c.env);
    auto login = kep({"login"});
    EXPECT_EQ(login.exit_code, 1) << describe(login);
    EXPECT_EQ(login.out.find("confirm the code"), std::string::npos) << login.out;
    EXPECT_EQ(login.err.rfind("kep: ", 0), 0u) << login.err;
  }
  auto who = kep({"whoami"});
  EXPECT_EQ(who.exit_code, 1) << describe(who);
}

}  // namespace
}  // namespace kep::e2e::testing
