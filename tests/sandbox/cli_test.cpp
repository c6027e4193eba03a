// The client commands against a running sandbox, as a person types them.

#include <vector>

#include "sandbox/cli/cli.h"
#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

// Runs cli::Main in-process against the fixture's server, so each call exercises argument parsing,
// the HTTP request and the printed reply together.
class CLITest : public SandboxTest {
 protected:
  // Runs one command with --url pointing at the test's sandbox; returns (exit code, stdout).
  std::pair<int, std::string> run(std::vector<std::string> args) {
    // --url is appended after the command's own words, so every command must accept it at the end.
    args.push_back("--url");
    args.push_back("http://127.0.0.1:" + std::to_string(server_->port()));
    std::vector<char*> argv;
    // The pointers point into args, which stays alive until Main returns.
    for (auto& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    // The exit codes in these tests are 0 for success, 1 when the sandbox refuses or cannot find
    // something, and 2 for a usage error. Only stdout is captured.
    const int code = cli::Main(static_cast<int>(argv.size()), argv.data());
    return {code, ::testing::internal::GetCapturedStdout()};
  }
};

TEST_F(CLITest, ACommandPerStepOfTheIssueLife) {
  EXPECT_EQ(run({"team", "create", "VEL"}).first, 0);
  EXPECT_EQ(run({"repo", "register", "acme/app", "--alias", "app", "--team", "VEL"}).first, 0);
  control("/sandbox/tokens", {{"machine", "devbox"}, {"repo", "acme/app"}});
  auto created = run({"issue", "create", "--title", "Add login", "--label", "repo/app", "--state", "Todo"});
  EXPECT_EQ(created, std::make_pair(0, std::string("VEL-1  Todo  Add login\n")));
  // Lowercase vel-1 is accepted like VEL-1.
  EXPECT_EQ(run({"delegate", "vel-1"}).first, 0);
  EXPECT_EQ(run({"prompt", "VEL-1", "use OAuth"}).first, 0);
  EXPECT_EQ(run({"comment", "VEL-1", "looks fine"}).first, 0);
  EXPECT_EQ(run({"stop", "VEL-1"}).first, 0);

  auto shown = run({"show", "VEL-1"});
  EXPECT_EQ(shown.first, 0);
  EXPECT_NE(shown.second.find("State:       Todo"), std::string::npos) << shown.second;
  EXPECT_NE(shown.second.find("prompt: use OAuth"), std::string::npos) << shown.second;
  EXPECT_NE(shown.second.find("looks fine"), std::string::npos) << shown.second;

  json kinds = json::array();
  const json listed = controlGet("/sandbox/events");
  for (const auto& e : listed["events"]) kinds.push_back(e["kind"]);
  // The fourth event is the stop, which is handed out as a prompted event, so the list ends with
  // two prompted events around the comment.
  EXPECT_EQ(kinds, json({"delegated", "prompted", "commented", "prompted"}));

  control("/sandbox/pulls", {{"repo", "acme/app"}, {"head", "vel-1-add-login"}, {"title", "Add login"}});
  EXPECT_EQ(run({"merge", "VEL-1"}),
            std::make_pair(0, std::string("merged #1 (vel-1-add-login) in acme/app; sent pull_request → 200\n")));
  // Nothing has posted a dashboard report in this test, so jobs prints the empty-report message.
  EXPECT_EQ(run({"jobs"}), std::make_pair(0, std::string("No dashboard report yet.\n")));
}

// What GitHub does when its webhook is made: a signed ping. The registration then reads
// verified, as `kep check` and the relay's registry see it.
TEST_F(CLITest, GithubPingVerifiesTheWebhook) {
  control("/sandbox/repos", {{"repo", "acme/app"}, {"alias", "app"}, {"verified", false}});
  EXPECT_EQ(controlGet("/sandbox/repos/acme/app")["verified"], false);
  // The mixed-case Acme/App finds acme/app, and the reply names it in lowercase.
  EXPECT_EQ(run({"github", "ping", "Acme/App"}), std::make_pair(0, std::string("pinged acme/app's webhook: verified\n")));
  EXPECT_EQ(controlGet("/sandbox/repos/acme/app")["verified"], true);

  // An unregistered repository is a failure. A missing argument, or one without an owner/name
  // slash, is a usage error.
  EXPECT_EQ(run({"github", "ping", "acme/unknown"}).first, 1);
  EXPECT_EQ(run({"github", "ping"}).first, 2);
  EXPECT_EQ(run({"github", "ping", "no-slash"}).first, 2);
}

TEST_F(CLITest, MistakesAreUsageErrorsOrFailures) {
  EXPECT_EQ(run({"delegate"}).first, 2);
  EXPECT_EQ(run({"frobnicate"}).first, 2);
  EXPECT_EQ(run({"issue", "create"}).first, 2);  // no title
  EXPECT_EQ(run({"show", "VEL-404"}).first, 1);
  EXPECT_EQ(run({"--help"}).first, 0);
}

}  // namespace
}  // namespace kep::sandbox::testing
