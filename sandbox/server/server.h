#pragma once

// The sandbox server: the real relay on one loopback port, with the stand-ins for Linear
// (GraphQL, OAuth, webhooks) and GitHub (REST subset, webhooks) and the /sandbox/ control
// endpoints answered on that same port through it.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kep/base/error.h"
#include "kep/store/state_lock.h"
#include "sandbox/server/options.h"

namespace httplib {
class Server;
}

namespace kep::sandbox::server {

class Core;
class RelayHost;
class WebhookSender;

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the state file, starts the stand-ins on a private loopback port and the relay on
  // 127.0.0.1 (the given port or a free one), installing the relay's Linear app on the first
  // start. Requests are accepted once this returns.
  Result<void> Start();
  // Ends held polls, stops serving and joins the thread. Safe to call twice.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string baseURL() const;

 private:
  std::unique_ptr<Core> core_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<WebhookSender> sender_;
  std::unique_ptr<RelayHost> relay_;
  std::thread thread_;
  int port_ = 0;
  std::optional<kep::store::StateLock> state_lock_;  // on STATE.lock while serving a state file
};

// `kep-sandbox serve [flags]`: runs until SIGINT or SIGTERM.
int ServeMain(int argc, char** argv);

}  // namespace kep::sandbox::server
