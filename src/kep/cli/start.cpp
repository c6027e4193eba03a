#include "kep/cli/start.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "kep/base/build_info.h"
#include "kep/base/fs.h"
#include "kep/base/http.h"
#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/cli/account_cmds.h"
#include "kep/cli/signals.h"
#include "kep/cli/start_settings.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/orchestrator/orchestrator.h"
#include "kep/runner/runner.h"
#include "kep/shell/shell.h"
#include "kep/store/state_lock.h"

namespace kep::cli {

Result<void> eventLoop(const Context& ctx, store::Store& store, const relay::Client& relay,
                       const DispatchFunc& dispatch, const WaitFunc& wait) {
  int64_t cursor = text::parseInt(store.Get("relay.cursor")).value_or(0);
  for (;;) {
    Duration delay = std::chrono::seconds(1);
    for (;;) {
      if (ctx.done()) {
        log::line("[kep] shutting down");
        return {};
      }
      auto events = relay.Events(ctx, cursor);
      if (ctx.done()) continue;
      if (events) {
        std::optional<Error> unhandled;
        for (const auto& event : *events) {
          // The rest of the batch comes again after a restart: the cursor has not passed it.
          if (ctx.done()) break;
          log::printf("[relay] {} {}{}", event.Kind, event.Issue, event.ProjectID);
          auto handled = dispatch(ctx, event);
          // Cut short by the shutdown: the handler may have given up part way.
          if (ctx.done()) break;
          if (!handled) {
            unhandled = wrap(handled.error(), "event {} ({} {}{}) not handled", event.ID, event.Kind, event.Issue,
                             event.ProjectID);
            break;
          }
          cursor = event.ID;
          if (auto saved = store.Set("relay.cursor", std::to_string(cursor)); !saved) {
            // Handled all the same; after a restart it comes again, and handling is idempotent.
            log::printf("[store] {}", saved.error());
          }
        }
        if (!unhandled) break;
        // From the same cursor again, paced like a failed poll.
        log::printf("[relay] {}; retrying in {}", *unhandled, text::duration(delay));
        if (wait) {
          wait(ctx, delay);
        } else {
          ctx.sleepFor(delay);
        }
        delay = std::min(delay * 2, kMaxBackoff);
        continue;
      }
      const Error& err = events.error();
      if (is(err, relay::ErrNotSignedIn) || is(err, relay::ErrSuspended)) {
        log::printf("[relay] {}; stopping", err);
        return fail(err);
      }
      log::printf("[relay] {}; retrying in {}", err, text::duration(delay));
      if (wait) {
        wait(ctx, delay);
      } else {
        ctx.sleepFor(delay);
      }
      delay = std::min(delay * 2, kMaxBackoff);
    }
  }
}

Result<void> start(const Context& ctx, const config::Config& cfg, store::Store& store, relay::Client& relay) {
  // Before anything else, for as long as this process lives: a second daemon on the same
  // folder would dispatch every event twice and end this one's agents below.
  auto lock = store::StateLock::Acquire(cfg.StateDir);
  if (!lock) return fail(lock.error());
  if (store.Get("relay.token").empty()) return fail(relay::ErrNotSignedIn);
  (void)fs::mkdirAll(cfg.StateDir + "/logs", 0700);
  logStartSettings(ctx, cfg);

  protocol::Hello hello{.Repo = cfg.GitHubRepo, .Machine = machineName(cfg), .Version = kVersion,
                        .TeamKey = cfg.LinearTeamKey};
  auto me = relay.SayHello(ctx, hello);
  if (!me) return fail(me.error());
  saveMe(store, *me);
  std::string teams = me->Teams.empty() ? "no team" : text::join(me->Teams, ", ");
  log::printf("[relay] signed in as {} (Linear: {}), building {} for {}", me->Email, me->LinearName, cfg.GitHubRepo,
              teams);
  if (me->Teams.empty()) {
    log::printf("[relay] {} builds for no Linear team yet: run `kep init` to choose its teams", cfg.GitHubRepo);
  }

  // Agents and hooks an earlier kep left running when it was killed would go on working in
  // the worktrees this process is about to hand to new agents.
  std::string groups = cfg.StateDir + "/children";
  if (size_t ended = shell::EndRecordedGroups(groups, kShutdownGrace); ended > 0) {
    log::printf("[scheduler] ended {} agent or hook process group(s) an earlier kep left running", ended);
  }
  // Also those that had left their agent's process group, found by the mark every agent passes on.
  if (size_t ended = runner::EndLeftoverAgents(cfg.StateDir, kShutdownGrace); ended > 0) {
    log::printf("[scheduler] ended {} process(es) an earlier kep's agents left running", ended);
  }
  shell::RecordGroups(groups);
  // What outlives its parent (an agent's `setsid` child) becomes ours instead of init's, so
  // that a stage's end, a stop and a shutdown can end it.
  if (auto adopted = shell::BecomeSubreaper(); !adopted) log::printf("[kep] {}", adopted.error());

  linear::Client linear(cfg, [&store](const std::string& key) { return store.Get(key); }, std::chrono::seconds(30));
  github::Client github(cfg, std::chrono::seconds(30));
  auto orch = std::make_unique<orchestrator::Orchestrator>(cfg, store, linear, github, relay);
  // Jobs descend from this context, so a loop that ends on its own (signed out) ends them too.
  auto [run, stop] = withCancel(ctx);
  orch->Start(run);
  // A sweep that a merge started may have died with the last process; sweeps are idempotent.
  orch->requestSweep(run);

  auto result = eventLoop(run, store, relay, [&](const Context& c, const protocol::Event& event) {
    return orch->Dispatch(c, event);
  });
  stop();
  if (!orch->Shutdown(kShutdownGrace)) {
    // A task that would not end: leave it to the process exit rather than wait on it.
    (void)orch.release();
  }
  return result;
}

Result<void> cmdStart(CommandContext& c) {
  // Before any thread exists, so every later thread inherits the blocked signals.
  Context ctx = cancelOnSignals();
  http::GlobalInit();
  auto result = start(ctx, *c.config, *c.store, *c.relay);
  int code = 0;
  if (!result) {
    c.err << "kep: " << result.error().message() << '\n';
    code = 1;
  }
  c.out.flush();
  c.err.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kep::cli
