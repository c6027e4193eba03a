// The GitHub REST subset: pull requests by head and state, by number with mergeability,
// opened by POST, merged from the control side.

#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

// Each test starts with a machine token for acme/app and sends its GitHub calls under /github with
// that token.
class GitHubTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    token_ = machine("devbox:app", "acme/app");
  }
  // path is relative to /github, for example repos/acme/app/pulls/1.
  Reply gh(const std::string& path) { return get("/github/" + path, token_); }
  Reply open(const std::string& head, const std::string& title = "Add login") {
    // title has a default, so tests that only care about the branch can pass just the head.
    return post("/github/repos/acme/app/pulls", {{"title", title}, {"head", head}, {"base", "main"}}, token_);
  }
  std::string token_;
};

TEST_F(GitHubTest, PullRequestsAreOpenedAndListedByHeadAndState) {
  Reply created = open("vel-1-add-login");
  // The first pull request in a repo is number 1, and the next one opened is 2.
  ASSERT_EQ(created.status, 201) << created.body.dump();
  EXPECT_EQ(created.body["number"], 1);
  EXPECT_EQ(created.body["head"]["ref"], "vel-1-add-login");
  EXPECT_FALSE(created.body["html_url"].get<std::string>().empty());
  ASSERT_EQ(open("vel-2-other").status, 201);

  // head takes owner:branch as on GitHub, and state=open leaves out closed pull requests.
  Reply listed = gh("repos/acme/app/pulls?state=open&head=acme:vel-1-add-login");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["number"], 1);
  EXPECT_EQ(gh("repos/acme/app/pulls?state=open").body.size(), 2u);
  EXPECT_EQ(gh("repos/acme/app/pulls?state=open&head=acme:nope").body, json::array());
  // The same head in another repository matches nothing.
  EXPECT_EQ(gh("repos/acme/other/pulls?state=open&head=acme:vel-1-add-login").body, json::array());

  // One open pull request per head, as on GitHub.
  EXPECT_EQ(open("acme:vel-1-add-login").status, 422);
  // A missing title is refused with 422, as the duplicate head just above is.
  EXPECT_EQ(post("/github/repos/acme/app/pulls", {{"head", "x"}}, token_).status, 422);  // no title
}

TEST_F(GitHubTest, MergeabilityIsSettableIncludingNotComputedYet) {
  ASSERT_EQ(open("vel-1-add-login").status, 201);
  Reply read = gh("repos/acme/app/pulls/1");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["mergeable"], true);
  EXPECT_EQ(read.body["mergeable_state"], "clean");

  // The pull request is picked through its issue VEL-1. nullReads 2 makes the next two reads
  // report mergeable null and state unknown before the set values appear, as GitHub does while it
  // computes.
  control("/sandbox/pulls/mergeable", {{"issue", "VEL-1"}, {"mergeable", false}, {"mergeableState", "dirty"},
                                       {"nullReads", 2}});
  for (int i = 0; i < 2; ++i) {
    Reply pending = gh("repos/acme/app/pulls/1");
    EXPECT_TRUE(pending.body["mergeable"].is_null()) << i;
    EXPECT_EQ(pending.body["mergeable_state"], "unknown");
  }
  Reply computed = gh("repos/acme/app/pulls/1");
  EXPECT_EQ(computed.body["mergeable"], false);
  EXPECT_EQ(computed.body["mergeable_state"], "dirty");

  // Here the pull request is picked by repo and number instead. Setting mergeable to null with no
  // nullReads keeps it null on reads.
  control("/sandbox/pulls/mergeable", {{"repo", "acme/app"}, {"number", 1}, {"mergeable", nullptr}});
  EXPECT_TRUE(gh("repos/acme/app/pulls/1").body["mergeable"].is_null());

  // Only number 1 exists.
  EXPECT_EQ(gh("repos/acme/app/pulls/7").status, 404);
}

TEST_F(GitHubTest, RequestsNeedACredential) {
  ASSERT_EQ(open("vel-1-add-login").status, 201);
  // No credential, an unknown token and a suspended token all get 401.
  EXPECT_EQ(get("/github/repos/acme/app/pulls/1").status, 401);
  EXPECT_EQ(get("/github/repos/acme/app/pulls/1", "kep_sbx_wrong").status, 401);
  control("/sandbox/tokens/suspend", {{"token", token_}});
  EXPECT_EQ(get("/github/repos/acme/app/pulls/1", token_).status, 401);
}

TEST_F(GitHubTest, AConfiguredGitHubTokenIsTheOnlyOneAccepted) {
  // The option only takes effect after restart. From then on a machine token no longer reaches the
  // GitHub routes.
  options_.githubToken = "gh-sandbox-token";
  restart();
  const std::string machine_token = machine("m");
  EXPECT_EQ(get("/github/repos/acme/app/pulls", machine_token).status, 401);
  auto c = client();
  // The configured token is sent with the token scheme that GitHub clients use.
  auto res = c.Get("/github/repos/acme/app/pulls", {{"Authorization", "token gh-sandbox-token"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// GitHub tells the relay through the repository's webhook (added when it was registered), and
// the relay tells every machine of the workspace: each kep decides whether the branch is its own.
TEST_F(GitHubTest, MergingClosesThePullRequestFinishesTheIssueAndTellsTheRelay) {
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}});
  control("/sandbox/issues", {{"title", "Add login"}, {"state", "In PR"}});
  ASSERT_EQ(open("vel-1-add-login").status, 201);
  // A machine of a different repository, used to show that the merged event reaches every machine
  // and not only the one for acme/app.
  const std::string other = machine("box:web", "acme/web");

  // The merge is driven from the control side by issue. The reply names the branch and repo and
  // lists the webhooks sent, here one pull_request delivery that was answered with 200.
  json merged = control("/sandbox/pulls/merge", {{"issue", "VEL-1"}});
  EXPECT_EQ(merged["branch"], "vel-1-add-login");
  EXPECT_EQ(merged["repo"], "acme/app");
  ASSERT_EQ(merged["webhooks"].size(), 1u);
  EXPECT_EQ(merged["webhooks"][0]["event"], "pull_request");
  EXPECT_EQ(merged["webhooks"][0]["status"], 200);

  for (const std::string& t : {token_, other}) {
    json got = events(t, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["kind"], "merged");
    EXPECT_EQ(got[0]["branch"], "vel-1-add-login");
    EXPECT_EQ(got[0]["repo"], "acme/app");
  }

  // The merge moved the issue from In PR to Done and closed the pull request, so the open list for
  // that head is empty.
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-1")["state"], "Done");
  EXPECT_EQ(gh("repos/acme/app/pulls?state=open&head=acme:vel-1-add-login").body, json::array());
  Reply closed = gh("repos/acme/app/pulls/1");
  EXPECT_EQ(closed.body["state"], "closed");
  EXPECT_EQ(closed.body["merged"], true);
  // With the pull request closed, there is nothing left to merge for VEL-1.
  EXPECT_EQ(post("/sandbox/pulls/merge", {{"issue", "VEL-1"}}).status, 404);  // nothing open any more
}

}  // namespace
}  // namespace kep::sandbox::testing
