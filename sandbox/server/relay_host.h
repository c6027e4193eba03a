#pragma once

// The real relay, run inside kep-sandbox: it listens on the port the sandbox prints, answers
// its own routes (/v1/, /webhooks/, /device, /dashboard, ...) and hands every other request to
// the sandbox's stand-ins, which listen on a private loopback port of their own. The relay
// reaches Linear there too, as it would reach linear.app. At the first start the sandbox
// installs the relay's Linear app the way an admin does, through the browser redirects.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kep/base/error.h"
#include "relay/service/app.h"
#include "relay/service/service.h"
#include "sandbox/server/options.h"

namespace kep::sandbox::server {

class Core;

class RelayHost {
 public:
  // Starts the relay on options.port (0: a free one) in front of the stand-ins at
  // standins_url, keeping its database beside the state file (or in a folder of its own that
  // stop() removes), and installs the app when it is not installed yet.
  static Result<std::unique_ptr<RelayHost>> start(Core& core, const std::string& standins_url);
  ~RelayHost();
  RelayHost(const RelayHost&) = delete;
  RelayHost& operator=(const RelayHost&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const;
  // Answers held polls, stops listening and waits for requests it handed to the stand-ins.
  void stop();

  relayd::service::Service& service() { return live_.load()->service(); }
  relayd::store::Store& store() { return service().store(); }
  // The installed organization and the sandbox's person in it (whom device sign-ins and
  // minted tokens belong to).
  Result<std::pair<relayd::store::Id, relayd::store::Id>> principal();

  // Decides a device sign-in as the sandbox's person: "approve" or "deny". An empty
  // code names the one sign-in waiting (one that has polled); its user code.
  Result<std::string> decideDevice(const std::string& user_code, const std::string& outcome);

  // What the relay answers instead of /v1/dispatch while set (a fault): {answer} or
  // {httpStatus, error}; null: the relay's own answer.
  void setDispatchFault(nlohmann::json fault);

 private:
  RelayHost(Core& core) : core_(core) {}
  Result<void> install();
  bool devicePolled(const std::string& user_code);
  std::optional<relayd::server::Response> intercept(const relayd::server::Request& req);
  void forward(relayd::server::Request req, relayd::server::Responder reply);

  Core& core_;
  std::string standins_host_;
  int standins_port_ = 0;
  std::string data_dir_;
  bool own_dir_ = false;
  std::unique_ptr<relayd::Relay> relay_;
  // relay_ as the relay's own threads read it: published once it started.
  std::atomic<relayd::Relay*> live_{nullptr};

  std::mutex mu_;
  std::condition_variable idle_;
  int forwarding_ = 0;
  bool stopped_ = false;
  std::map<std::string, int> device_polls_;  // pending sign-ins by user code: polls so far
  std::optional<std::pair<relayd::store::Id, relayd::store::Id>> principal_;  // see principal()
  nlohmann::json dispatch_fault_;
};

}  // namespace kep::sandbox::server
