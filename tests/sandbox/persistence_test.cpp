// A sandbox with a state file picks up where it stopped.

#include <sys/stat.h>

#include "support/temp_dir.h"
#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

class PersistenceTest : public SandboxTest {
 protected:
  void SetUp() override {
    options_.stateFile = dir_ / "sandbox.sqlite";
    SandboxTest::SetUp();
  }
  kep::testing::TempDir dir_;
};

TEST_F(PersistenceTest, StateSurvivesARestart) {
  const std::string token = machine("devbox:app", "acme/app");
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/issues", {{"title", "Add login"}, {"labels", {"repo/app"}}});
  control("/sandbox/repos", {{"repo", "acme/app"}, {"alias", "app"}, {"teams", {"VEL"}}});
  control("/sandbox/issues/VEL-1/delegate");
  ASSERT_EQ(post("/v1/leases/VEL-1", json::object(), token).body["granted"], true);
  ASSERT_EQ(post("/github/repos/acme/app/pulls", {{"title", "t"}, {"head", "vel-1-x"}}, token).status, 201);
  const long long last = events(token, 0).back()["id"];

  restart();

  EXPECT_EQ(get("/v1/me", token).status, 200);  // the machine is still signed in
  json issue = controlGet("/sandbox/issues/VEL-1");
  EXPECT_EQ(issue["title"], "Add login");
  EXPECT_EQ(issue["labels"], json({"repo/app"}));
  EXPECT_EQ(issue["sessions"].size(), 1u);
  EXPECT_EQ(post("/v1/leases/VEL-1", json::object(), machine("other")).body["granted"], false);
  EXPECT_EQ(get("/github/repos/acme/app/pulls/1", token).status, 200);
  EXPECT_EQ(get("/v1/repos", token).body["repos"].size(), 1u);

  // New events continue the numbering, so a kept cursor stays valid.
  control("/sandbox/issues/VEL-1/comments", {{"body", "more"}});
  json newer = events(token, last);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_GT(newer[0]["id"].get<long long>(), last);
  // The next issue number continues too.
  EXPECT_EQ(control("/sandbox/issues", {{"title", "next"}})["identifier"], "VEL-2");
}

TEST_F(PersistenceTest, TheFileIsPrivateAndHoldsNoToken) {
  const std::string token = machine("devbox:app");
  server_->Stop();
  struct stat st {};
  ASSERT_EQ(::stat(options_.stateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = readStateFiles(options_.stateFile);
  EXPECT_FALSE(content.empty());
  EXPECT_EQ(content.find(token), std::string::npos);
  start();
}

// A second sandbox on the same state file is refused, leaving the first's state as it was;
// once the first stops, the file is free again.
TEST_F(PersistenceTest, ASecondSandboxOnTheSameStateIsRefused) {
  control("/sandbox/teams", {{"key", "VEL"}});
  options_.port = 0;
  {
    server::Server second(options_);
    auto started = second.Start();
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().message().find("another kep-sandbox is serving"), std::string::npos)
        << started.error().message();
  }
  EXPECT_EQ(controlGet("/sandbox/teams")["teams"].size(), 1u);
  restart();
  EXPECT_EQ(controlGet("/sandbox/teams")["teams"].size(), 1u);
}

TEST_F(PersistenceTest, AnUnreadableStateFileStopsTheStart) {
  server_->Stop();
  server_.reset();
  const std::string bad = dir_.write("bad.sqlite", "this is not a database, just text long enough to be read\n");
  options_.stateFile = bad;
  server::Server s(options_);
  auto started = s.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().message().find(bad), std::string::npos) << started.error().message();
}

}  // namespace
}  // namespace kep::sandbox::testing
