// The faults a test can switch on: a dispatch that fails or answers an unexpected record,
// and a pull request whose GitHub read waits until it is released.

#include <chrono>
#include <future>
#include <thread>

#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

TEST_F(SandboxTest, ADispatchFaultAnswersEveryDispatchUntilCleared) {
  const std::string token = machine("m");
  control("/sandbox/faults/dispatch", {{"httpStatus", 503}, {"error", "routing is down"}});
  Reply down = post("/v1/dispatch/VEL-1", json::object(), token);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body.value("error", ""), "routing is down");

  control("/sandbox/faults/dispatch", {{"answer", {{"status", "postponed"}, {"message", "later"}}}});
  Reply odd = post("/v1/dispatch/VEL-2", json::object(), token);
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body, (json{{"status", "postponed"}, {"message", "later"}, {"ref", "VEL-2"}}));

  control("/sandbox/faults/dispatch", json::object());
  Reply real = post("/v1/dispatch/VEL-3", json::object(), token);
  EXPECT_EQ(real.status, 200);
  EXPECT_EQ(real.body.value("status", ""), "unresolved");  // there is no such issue
  // A fault never skips the sign-in check.
  EXPECT_EQ(post("/v1/dispatch/VEL-3", json::object(), "").status, 401);
}

TEST_F(SandboxTest, AHeldPullRequestIsReadOnlyOnceReleased) {
  const std::string token = machine("m");
  control("/sandbox/pulls", {{"repo", "acme/app"}, {"head", "vel-1-x"}, {"title", "X"}});
  EXPECT_EQ(post("/sandbox/pulls/hold", {{"hold", true}}).status, 400);
  control("/sandbox/pulls/hold", {{"number", 1}, {"hold", true}});

  auto read = std::async(std::launch::async, [&] { return get("/github/repos/acme/app/pulls/1", token); });
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {  // bounded: 10 s at most
    waiting = controlGet("/sandbox/pulls/hold").value("waitingReads", 0) == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  control("/sandbox/pulls/hold", {{"number", 1}, {"hold", false}});
  Reply answered = read.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body.value("number", 0), 1);
  EXPECT_EQ(controlGet("/sandbox/pulls/hold"), (json{{"held", json::array()}, {"waitingReads", 0}}));
}

}  // namespace
}  // namespace kep::sandbox::testing
