#pragma once

// A Linear client pointed at a loopback relay whose GraphQL proxy answers per operation text.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http/fake_http_server.h"
#include "kep/config/config.h"
#include "kep/linear/client.h"

namespace kep::linear::testing {

using nlohmann::json;
using kep::testing::FakeHTTPServer;
using kep::testing::RecordedRequest;
using kep::testing::Reply;

inline constexpr const char* kRelayToken = "relay-secret-token-7f3a";
inline constexpr const char* kGraphQLPath = "/v1/linear/graphql";

// A GraphQL request as the relay received it.
struct Sent {
  std::string query;
  json variables;
};

class LinearTest : public ::testing::Test {
 private:
  std::mutex kv_mu;
  std::map<std::string, std::string> kv{{"relay.token", kRelayToken}, {"relay.linearId", "user-1"}};
  std::mutex ops_mu;
  std::map<std::string, std::function<Reply(const json&)>> ops;

 protected:
  LinearTest() { makeClient(std::chrono::seconds(30)); }

  void makeClient(Duration http_timeout) {
    config::Config cfg;
    cfg.RelayURL = srv.url() + "/";
    client = std::make_unique<Client>(cfg, [this](const std::string& key) {
      std::lock_guard lock(kv_mu);
      auto it = kv.find(key);
      return it == kv.end() ? std::string() : it->second;
    }, http_timeout);
    client->setClock([this] { return now; });
    srv.on("POST", kGraphQLPath, [this](const RecordedRequest& r) { return route(r); });
  }

  void setKey(const std::string& key, const std::string& value) {
    std::lock_guard lock(kv_mu);
    kv[key] = value;
  }

  // Answers the operation `text` through f(variables).
  void answer(const std::string& text, std::function<Reply(const json& variables)> f) {
    std::lock_guard lock(ops_mu);
    ops[text] = std::move(f);
  }
  // Answers the operation `text` with {"data": data}.
  void answerData(const std::string& text, json data) {
    answer(text, [data](const json&) { return Reply{.status = 200, .body = json{{"data", data}}.dump()}; });
  }

  // The GraphQL requests received, in order.
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const auto& r : srv.requests()) {
      if (r.pathOnly() != kGraphQLPath) continue;
      auto j = json::parse(r.body);
      out.push_back({j.value("query", ""), j.value("variables", json())});
    }
    return out;
  }
  std::vector<std::string> sentQueries() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.query);
    return out;
  }

  Context ctx = Context::background();
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1000);
  // Members are destroyed in reverse order: the server (declared after everything its
  // handlers read) stops first, so a request still hanging when a test ends is answered
  // while the maps and mutexes below are alive.
  FakeHTTPServer srv;
  std::unique_ptr<Client> client;

 private:
  Reply route(const RecordedRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    std::function<Reply(const json&)> f;
    {
      std::lock_guard lock(ops_mu);
      if (!body.is_discarded()) {
        auto it = ops.find(body.value("query", ""));
        if (it != ops.end()) f = it->second;
      }
    }
    if (!f) return Reply{.status = 200, .body = R"({"errors":[{"message":"unscripted operation"}]})"};
    return f(body.value("variables", json()));
  }

};

// Issue records for the label and state operations.
inline Issue issueIn(std::string state, std::vector<std::string> labels = {}) {
  Issue issue;
  issue.State = std::move(state);
  issue.Labels = std::move(labels);
  issue.ID = "issue-1";
  issue.Identifier = "VEL-12";
  issue.TeamID = "team-1";
  issue.TeamKey = "VEL";
  return issue;
}

}  // namespace kep::linear::testing
