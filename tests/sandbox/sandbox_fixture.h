#pragma once

// A sandbox server on a free loopback port for one test, and a tiny JSON client for it.

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sandbox/server/server.h"

namespace kep::sandbox::testing {

using nlohmann::json;

// The bytes of a stopped sandbox's state file and its write-ahead log.
inline std::string readStateFiles(const std::string& path) {
  std::string content;
  for (const std::string& name : {path, path + "-wal"}) {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) continue;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    std::fclose(f);
  }
  return content;
}

struct Reply {
  int status = 0;
  json body;
};

class SandboxTest : public ::testing::Test {
 protected:
  // Tests that need other options change options_ and call restart().
  void SetUp() override {
    options_.pollHold = std::chrono::milliseconds(200);
    options_.approveAfterPolls = 2;
    start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  void start() {
    server_ = std::make_unique<server::Server>(options_);
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  void restart() {
    server_->Stop();
    server_.reset();
    start();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }

  static httplib::Headers auth(const std::string& token) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }

  static Reply reply(const httplib::Result& res) {
    Reply r;
    if (!res) {
      ADD_FAILURE() << "request failed: " << httplib::to_string(res.error());
      return r;
    }
    r.status = res->status;
    r.body = json::parse(res->body, nullptr, false);
    return r;
  }

  Reply get(const std::string& path, const std::string& token = "") {
    auto c = client();
    return reply(c.Get(path.c_str(), auth(token)));
  }
  Reply post(const std::string& path, const json& body, const std::string& token = "") {
    auto c = client();
    return reply(c.Post(path.c_str(), auth(token), body.dump(), "application/json"));
  }
  Reply del(const std::string& path, const std::string& token) {
    auto c = client();
    return reply(c.Delete(path.c_str(), auth(token)));
  }

  // A control request that must succeed; returns its answer.
  json control(const std::string& path, const json& body = json::object()) {
    Reply r = post(path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.dump();
    return r.body;
  }
  json controlGet(const std::string& path) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.dump();
    return r.body;
  }

  // A signed-in machine, optionally introduced with a hello for `repo`.
  std::string machine(const std::string& name, const std::string& repo = "") {
    std::string token = control("/sandbox/tokens", {{"machine", name}})["token"].get<std::string>();
    if (!repo.empty()) {
      Reply r = post("/v1/hello", {{"repo", repo}, {"machine", name}, {"version", "test"}}, token);
      EXPECT_EQ(r.status, 200) << r.body.dump();
    }
    return token;
  }

  Reply graphql(const std::string& token, const std::string& query, const json& variables = json::object()) {
    return post("/v1/linear/graphql", {{"query", query}, {"variables", variables}}, token);
  }

  json events(const std::string& token, long long after) {
    Reply r = get("/v1/events?after=" + std::to_string(after), token);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["events"];
  }

  server::Options options_;
  std::unique_ptr<server::Server> server_;
};

}  // namespace kep::sandbox::testing
