#pragma once

// A loopback stand-in for the relay whose answers a test scripts request by request: for the
// failure paths the sandbox never takes (502s, garbage, slow answers). Records what it got.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace kep::orchestrator::testing {

struct StubRequest {
  std::string method, path, query, body;
};

class StubRelay {
 public:
  // Answers one request: sets status and body on res.
  using Handler = std::function<void(const httplib::Request& req, httplib::Response& res)>;

  explicit StubRelay(Handler handler) : handler_(std::move(handler)) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        std::string query;
        for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
        requests_.push_back({req.method, req.path, query, req.body});
      }
      handler_(req, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~StubRelay() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests(const std::string& path = "") {
    std::lock_guard lock(mu_);
    std::vector<StubRequest> out;
    for (const auto& r : requests_) {
      if (path.empty() || r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<StubRequest> requests_;
};

}  // namespace kep::orchestrator::testing
