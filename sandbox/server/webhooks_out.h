#pragma once

// The webhooks Linear and GitHub send, as the sandbox sends them: Linear's signed with the
// app's webhook secret (`Linear-Signature`), GitHub's with the hook's secret
// (`X-Hub-Signature-256`). Routes queue them under the world's lock; one sender thread posts
// them in order, as the services do, so nothing blocks on the receiver while holding the lock.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kep/base/error.h"
#include "sandbox/server/model.h"

namespace kep::sandbox::server {

class Core;

// The Linear webhook envelope: type, action, createdAt, organizationId, webhookId
// (`webhookTimestamp` is added when it goes out).
json linearEnvelope(const World& world, std::string_view type, std::string_view action);
// The `agentSession` member of an AgentSessionEvent.
json agentSessionPayload(World& world, const Issue& issue, const AgentSession& session, const std::string& base_url);

// Queues a Linear webhook to the app's webhook URL; 0 (and nothing queued) when no URL is
// set or the app is not installed, since Linear sends nothing to an app it does not have.
std::int64_t queueLinearWebhook(World& world, json payload);
// The AgentSessionEvent bodies: `created` on a delegation, `prompted` with the person's text
// (or a signal such as "stop").
std::int64_t queueSessionCreated(World& world, const Issue& issue, const AgentSession& session,
                                 const std::string& base_url);
std::int64_t queueSessionPrompted(World& world, const Issue& issue, const AgentSession& session,
                                  const std::string& body, const std::string& signal, const std::string& base_url);
// A person's comment on an issue (`Comment` `create`).
std::int64_t queueCommentCreated(World& world, const Issue& issue, const Comment& comment,
                                 const std::string& base_url);
// A project's status changed (`Project` `update`, with `updatedFrom`).
std::int64_t queueProjectStatus(World& world, const Project& project, const std::string& old_status,
                                const std::string& base_url);

// Queues a GitHub delivery of `event` to every hook of the repository; their ids.
std::vector<std::int64_t> queueGitHubWebhooks(World& world, const std::string& repo, const std::string& event,
                                              const json& payload);
// Queues one GitHub delivery to one hook.
std::int64_t queueGitHubWebhook(World& world, const GitHubHook& hook, const std::string& event, json payload);
// GitHub's `ping` for a new hook.
json githubPingPayload(const GitHubHook& hook);
// `pull_request` `closed` with `merged: true`.
json githubMergedPayload(const PullRequest& pr, const std::string& base_url);

// Queues the same delivery again: the same bytes, signature and delivery id, or with `fresh`
// a new timestamp (Linear) and signature.
Result<std::int64_t> queueRedelivery(World& world, std::int64_t id, bool fresh);

// The outbox entry as the control endpoints show it (never the secret).
json outgoingJson(const Outgoing& out);

// Waits a bounded time until the deliveries are done and returns them as outgoingJson.
json awaitDeliveries(Core& core, const std::vector<std::int64_t>& ids);

// Posts the outbox in order on a thread of its own until the sandbox stops.
class WebhookSender {
 public:
  explicit WebhookSender(Core& core) : core_(core) {}
  ~WebhookSender() { Stop(); }
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  void Start();
  // Returns once the thread ended; the core must be stopping already.
  void Stop();

 private:
  void run();
  Core& core_;
  std::thread thread_;
};

}  // namespace kep::sandbox::server
