#include "sandbox/server/server.h"

#include <httplib.h>

#include "kep/base/log.h"
#include "sandbox/server/core.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/relay_host.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/webhooks_out.h"

namespace kep::sandbox::server {
namespace {

// Control calls wait for their webhooks and GitHub reads may be held, each keeping a worker.
constexpr std::size_t kWorkers = 32;

}  // namespace

Server::Server(Options options)
    : core_(std::make_unique<Core>(std::move(options))), http_(std::make_unique<httplib::Server>()) {}

Server::~Server() { Stop(); }

std::string Server::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

Result<void> Server::Start() {
  // One sandbox per state file: a second one would overwrite the first's snapshot with its
  // own and share its relay's database with a relay that does not know it is there.
  if (const std::string& file = core_->options().stateFile; !file.empty()) {
    auto taken = kep::store::StateLock::TryPath(file + ".lock");
    if (!taken) return fail(taken.error());
    if (!*taken) return failf("another kep-sandbox is serving {}", file);
    state_lock_ = std::move(*taken);
  }
  if (auto opened = core_->OpenState(); !opened) return opened;

  http_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http_->set_read_timeout(std::chrono::seconds(70));
  http_->set_write_timeout(std::chrono::seconds(70));
  // An idle kept-alive connection holds a worker, and Stop() waits for it: keep that short.
  http_->set_keep_alive_timeout(1);
  // Answers go out at once: with Nagle's algorithm a small answer waits for the client's
  // delayed acknowledgement, tens of milliseconds per request on loopback.
  http_->set_tcp_nodelay(true);

  // Only loopback names are accepted as Host, so a web page that rebinds its own name to
  // 127.0.0.1 can't reach the sandbox through a visitor's browser.
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
      host = host.substr(0, colon);
    } else if (const auto bracket = host.find("]:"); bracket != std::string::npos) {
      host = host.substr(0, bracket + 1);
    }
    if (!host.empty() && host != "127.0.0.1" && host != "localhost" && host != "[::1]") {
      replyError(res, 403, "the sandbox answers loopback requests only");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.body.empty()) replyError(res, res.status, "no route for " + req.method + " " + req.path);
  });
  if (core_->options().verbose) {
    // Method, path and status only: headers and bodies carry tokens.
    http_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      log::printf("[sandbox] {} {} {}", req.method, req.path, res.status);
    });
  }

  addGitHubRoutes(*http_, *core_);
  addControlRoutes(*http_, *core_);
  addLinearDirectRoute(*http_, *core_);
  addLinearOAuthRoutes(*http_, *core_);
  addLinearMcpRoutes(*http_, *core_);

  // cpp-httplib's default also sets SO_REUSEPORT, which lets a second sandbox bind a port the
  // first still listens on and split the requests between two unrelated states. Reusing an
  // address in TIME_WAIT is all a restart needs.
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The stand-ins listen on a port of their own that only the relay (and the relay's calls
  // to "Linear") use; everyone else reaches them through the relay's port.
  const int standins = http_->bind_to_any_port("127.0.0.1");
  if (standins <= 0) return failf("binding 127.0.0.1: no free port");
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // Stop() must not race the accept loop's start, or the loop would never be told to end.
  for (int i = 0; i < 5000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sender_ = std::make_unique<WebhookSender>(*core_);
  sender_->Start();
  const std::string standins_url = "http://127.0.0.1:" + std::to_string(standins);
  // Until the relay is up, links the stand-ins make point at their own port.
  core_->setBaseURL(standins_url);
  auto relay = RelayHost::start(*core_, standins_url);
  if (!relay) {
    Stop();
    const int wanted = core_->options().port;
    if (wanted > 0 && relay.error().message().find("in use") != std::string::npos) {
      return failf("binding 127.0.0.1:{}: the port is taken", wanted);
    }
    return fail(relay.error());
  }
  relay_ = std::move(*relay);
  port_ = relay_->port();
  core_->setRelay(relay_.get(), baseURL());
  return {};
}

void Server::Stop() {
  core_->stopping();
  // The stand-ins stop first, so requests the relay handed to them end at once; then the
  // relay, with nothing of theirs in flight.
  if (thread_.joinable()) {
    http_->stop();
    thread_.join();
  }
  if (relay_) relay_->stop();
  if (sender_) sender_->Stop();
  state_lock_.reset();
}

}  // namespace kep::sandbox::server
