#pragma once

// Linear for machines: /v1/linear/graphql and /v1/linear/mcp pass a machine's request to
// Linear's API or its agent tool server with the organization's app token in place of the
// machine's, and the answer back as Linear gave it. Each call runs on a thread of its own, so
// a slow Linear holds none of the relay's workers; a stream of events flows on as it arrives.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "kep/base/context.h"
#include "relay/config/settings.h"
#include "relay/server/http.h"
#include "relay/service/tokens.h"
#include "relay/store/store.h"

namespace kep::relayd::service {

// A failure on a Linear route: `error` for kep's relay client and a GraphQL `errors` list for
// its Linear client, which reads every answer of these routes as a GraphQL answer.
server::Response linearErrorResponse(int status, std::string_view message);

class LinearProxy {
 public:
  // A GraphQL answer larger than this is refused rather than passed on.
  static constexpr std::size_t kMaxAnswer = 32u << 20;

  // Calls end when `stop` does. Each call to Linear is counted in `metrics` when given.
  LinearProxy(const config::Config& cfg, AppTokens& tokens, Context stop, Metrics* metrics = nullptr);
  // Waits for the calls in progress (which end soon once `stop` has).
  ~LinearProxy();
  LinearProxy(const LinearProxy&) = delete;
  LinearProxy& operator=(const LinearProxy&) = delete;

  void graphql(const store::Principal& p, server::Request req, server::Responder reply);
  void mcp(const store::Principal& p, server::Request req, server::Responder reply);

 private:
  void spawn(std::function<void()> call);
  void measure(Clock::time_point began, Clock::time_point answered, int status);
  void runGraphql(store::Id org_id, const std::string& who, const server::Request& req, const server::Responder& reply);
  void runMcp(store::Id org_id, const std::string& who, const server::Request& req, const server::Responder& reply);

  const config::Config& cfg_;
  AppTokens& tokens_;
  Context stop_;
  Metrics* metrics_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace kep::relayd::service
