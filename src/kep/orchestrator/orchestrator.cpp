#include "kep/orchestrator/orchestrator.h"

namespace kep::orchestrator {

Orchestrator::Orchestrator(const config::Config& cfg, store::Store& store, linear::Client& linear,
                           github::Client& github, relay::Client& relay)
    : cfg_(cfg),
      store_(store),
      linear_(linear),
      github_(github),
      relay_(relay),
      now_([] { return std::chrono::system_clock::now(); }),
      issue_pipeline_([this](const Context& ctx, int64_t id) { return runIssue(ctx, id); }),
      project_pipeline_([this](const Context& ctx, int64_t id) { return runProject(ctx, id); }),
      agent_([](const Context& ctx, const runner::Request& req) { return runner::Stage(ctx, req); }),
      poster_([this](const Context& ctx, const PendingActivity& a) {
        return linear_.Activity(ctx, a.Session, a.Type, a.Body, a.Ephemeral);
      }) {}

}  // namespace kep::orchestrator
