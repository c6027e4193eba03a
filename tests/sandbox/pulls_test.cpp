// Every address the sandbox hands out answers, and a person can list the pull requests and
// move an issue by hand.

#include <vector>

#include "sandbox/cli/cli.h"
#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

class PagesTest : public SandboxTest {
 protected:
  // The CLI is run in-process against this sandbox by appending --url with its base address. argv
  // points into the strings of args, which live until Main returns. Stdout is captured, and the
  // result pairs the exit code with what was printed.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    args.push_back("--url");
    args.push_back(server_->baseURL());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    const int code = cli::Main(static_cast<int>(argv.size()), argv.data());
    return {code, ::testing::internal::GetCapturedStdout()};
  }
  // The path part of an address the sandbox gave out.
  std::string pathOf(const std::string& url) const {
    EXPECT_TRUE(url.starts_with(server_->baseURL())) << url;
    return url.substr(server_->baseURL().size());
  }
};

TEST_F(PagesTest, TheAddressesHandedOutAnswer) {
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/issues", {{"title", "Add login"}, {"team", "VEL"}});
  json pr = control("/sandbox/pulls", {{"repo", "acme/app"}, {"head", "vel-1-add-login"}, {"title", "Add login"}});
  json project = control("/sandbox/projects", {{"name", "Checkout"}});

  Reply page = get(pathOf(pr["html_url"].get<std::string>()));
  ASSERT_EQ(page.status, 200) << page.body.dump();
  EXPECT_EQ(page.body["number"], pr["number"]);
  EXPECT_EQ(page.body["repo"], "acme/app");
  EXPECT_EQ(page.body["head"]["ref"], "vel-1-add-login");
  EXPECT_EQ(page.body["html_url"], pr["html_url"]);

  Reply project_page = get(pathOf(project["url"].get<std::string>()));
  ASSERT_EQ(project_page.status, 200) << project_page.body.dump();
  EXPECT_EQ(project_page.body["name"], "Checkout");

  // The state-change answer carries the issue's address, which is then fetched.
  Reply issue_page = get(pathOf(control("/sandbox/issues/VEL-1/state", {{"state", "Todo"}})["url"].get<std::string>()));
  EXPECT_EQ(issue_page.status, 200);

  // The third path uses a 20-digit number, larger than any 64-bit integer. It must still come back
  // as an ordinary 404 rather than a parse failure.
  for (std::string missing : {"/sandbox/pulls/acme/app/99", "/sandbox/pulls/acme/other/1",
                              "/sandbox/pulls/acme/app/99999999999999999999", "/sandbox/projects/nope"}) {
    EXPECT_EQ(get(missing).status, 404) << missing;
  }
}

TEST_F(PagesTest, PullsAreListedAndIssuesMovedByHand) {
  EXPECT_EQ(run({"pulls"}), std::make_pair(0, std::string("No pull requests.\n")));
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/issues", {{"title", "Add login"}, {"team", "VEL"}, {"state", "Todo"}});
  control("/sandbox/pulls", {{"repo", "acme/app"}, {"head", "vel-1-add-login"}, {"title", "Add login"}});
  // Each line holds repo#number, state, head branch, page address and title, separated by two
  // spaces.
  EXPECT_EQ(run({"pulls"}), std::make_pair(0, "acme/app#1  open  vel-1-add-login  " + server_->baseURL() +
                                                  "/sandbox/pulls/acme/app/1  Add login\n"));

  // The identifier is accepted in lower case ("vel-1"), and the command prints the issue in its
  // canonical form.
  EXPECT_EQ(run({"state", "vel-1", "In Progress"}), std::make_pair(0, std::string("VEL-1  In Progress  Add login\n")));
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-1")["state"], "In Progress");
  // An unknown state exits with 1 and leaves the issue unchanged.
  EXPECT_EQ(run({"state", "VEL-1", "Nowhere"}).first, 1);
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-1")["state"], "In Progress");
  // A missing state argument exits with 2, a different code from the unknown-state failure.
  EXPECT_EQ(run({"state", "VEL-1"}).first, 2);
}

}  // namespace
}  // namespace kep::sandbox::testing
