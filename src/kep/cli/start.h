#pragma once

// `kep start`: the long-running work loop. It says hello to the relay, starts the
// orchestrator's scheduler and reporter, and hands every relay event, in order, to Dispatch,
// remembering in relay.cursor how far it got.

#include <cstdint>
#include <functional>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/cli/command.h"
#include "kep/config/config.h"
#include "kep/protocol/records.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"

namespace kep::cli {

// The longest wait between failed polls; the first is 1 s and each failure doubles it.
inline constexpr Duration kMaxBackoff = std::chrono::seconds(60);
// How long jobs get to end on their own at shutdown before their processes are killed.
inline constexpr Duration kShutdownGrace = std::chrono::seconds(5);

// Handles one event (the orchestrator's Dispatch in the product); an error is an event that
// was not handled and must come again.
using DispatchFunc = std::function<Result<void>(const Context& ctx, const protocol::Event& event)>;
// Waits out a back-off delay; returns early when ctx ends. A seam so tests need not sleep.
using WaitFunc = std::function<void(const Context& ctx, Duration delay)>;

// Polls the relay until ctx ends (success, after "[kep] shutting down") or the relay says
// the machine is signed out or suspended (that error). Each event is dispatched and then
// stored as the cursor, so an event in flight when the process dies comes again. An event
// cut short by the shutdown, or one the handler could not handle, is not stored: the first
// comes again after the restart, the second after the usual back-off.
Result<void> eventLoop(const Context& ctx, store::Store& store, const relay::Client& relay,
                       const DispatchFunc& dispatch, const WaitFunc& wait = {});

// The whole command; ctx ends on SIGINT or SIGTERM.
Result<void> start(const Context& ctx, const config::Config& cfg, store::Store& store, relay::Client& relay);

// The command-table entry: runs start and leaves the process without static destructors
// (a job task may still be unwinding).
Result<void> cmdStart(CommandContext& c);

}  // namespace kep::cli
