#include "fakes/http/fake_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kep::testing {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string withoutQuery(const std::string& target) { return target.substr(0, target.find('?')); }

// Nothing a test scripts may hold a request longer than this, so a forgotten hang cannot
// wedge a test run.
constexpr auto kLongestHold = std::chrono::seconds(120);

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::pathOnly() const { return withoutQuery(path); }

struct FakeHTTPServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> requests;

  // Waits up to d, or until the server stops; true when the server is stopping.
  bool holdFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return stopping; });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.target.empty() ? req.path : req.target;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    rec.remote_port = req.remote_port;

    Handler handler;
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
      auto it = routes.find(req.method + " " + rec.pathOnly());
      if (it != routes.end()) {
        handler = it->second;
      } else {
        handler = fallback;
      }
    }
    Reply reply;
    if (handler) {
      reply = handler(rec);
    } else {
      reply.status = 404;
      reply.body = "{\"error\":\"no route for " + req.method + " " + rec.pathOnly() + "\"}";
    }

    if (reply.delay.count() > 0 && holdFor(reply.delay)) {
      res.status = 503;
      return;
    }
    if (reply.hang) {
      holdFor(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestHold));
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.cut_after && !reply.stall_after) {
      if (!reply.body.empty() || !reply.content_type.empty()) {
        res.set_content(reply.body, reply.content_type);
      }
      return;
    }
    auto body = std::make_shared<std::string>(reply.body);
    std::size_t send = std::min(body->size(), reply.cut_after ? *reply.cut_after : *reply.stall_after);
    bool stall = !reply.cut_after;
    res.set_content_provider(
        body->size(), reply.content_type,
        [this, body, send, stall](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < send) {
            sink.write(body->data() + offset, send - offset);
            return true;
          }
          if (stall) holdFor(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestHold));
          return false;  // closes the connection short of the announced length
        });
  }
};

FakeHTTPServer::FakeHTTPServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // Hanging answers each hold a thread; leave plenty for the requests that follow them.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Options(".*", handler);
  impl->server.set_payload_max_length(64u << 20);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // Serving starts asynchronously; wait (bounded) until it does.
  for (int i = 0; i < 500 && !impl->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeHTTPServer::~FakeHTTPServer() { stop(); }

void FakeHTTPServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHTTPServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeHTTPServer::port() const { return impl_->port; }

void FakeHTTPServer::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeHTTPServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[method + " " + path] = std::move(handler);
}

void FakeHTTPServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> FakeHTTPServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeHTTPServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), [&](const auto& r) {
    return r.method == method && r.pathOnly() == path;
  }));
}

void FakeHTTPServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace kep::testing
