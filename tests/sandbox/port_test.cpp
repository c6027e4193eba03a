// Two sandboxes on one port would each keep their own state and split the requests.

#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

TEST_F(SandboxTest, APortAnotherSandboxListensOnIsRefused) {
  server::Options second = options_;
  second.port = server_->port();
  server::Server other(second);
  auto started = other.Start();
  if (started) other.Stop();
  ASSERT_FALSE(started.has_value()) << "a second sandbox bound port " << second.port;
  EXPECT_EQ(started.error().message(), "binding 127.0.0.1:" + std::to_string(second.port) + ": the port is taken");
  // The first one still answers.
  EXPECT_EQ(get("/sandbox/events").status, 200);
}

// Stopping a sandbox frees its port at once for the next one.
TEST_F(SandboxTest, AStoppedSandboxsPortCanBeTakenAgain) {
  const int port = server_->port();
  EXPECT_EQ(get("/sandbox/events").status, 200);  // a connection that leaves the port in use a while
  server_->Stop();
  server_.reset();
  options_.port = port;
  start();
  EXPECT_EQ(server_->port(), port);
  EXPECT_EQ(get("/sandbox/events").status, 200);
}

}  // namespace
}  // namespace kep::sandbox::testing
