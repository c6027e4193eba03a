#pragma once

// The dashboard reporter: the machine's unfinished jobs, sent to the relay when they change
// or every 5 minutes.

#include <chrono>
#include <string>
#include <vector>

#include "kep/base/context.h"
#include "kep/protocol/records.h"
#include "kep/relay/client.h"
#include "kep/store/store.h"

namespace kep::orchestrator {

// How long an unchanged report is trusted before it is sent again.
inline constexpr std::chrono::minutes kReportRefresh{5};
// A note longer than this many bytes is cut (on a character boundary) and marked with "…".
inline constexpr size_t kNoteLimit = 300;

// The statuses the dashboard shows: everything but done and stopped.
const std::vector<std::string>& reportedStatuses();

// The jobs as the dashboard shows them; no side effects.
std::vector<protocol::JobStatus> snapshot(const std::vector<store::Job>& jobs);

// The reporter task's memory between beats. Private to its task, so it needs no lock.
class Reporter {
 public:
  // One beat: builds the report and sends it when it changed or is due again.
  void tick(const Context& ctx, store::Store& store, const relay::Client& relay,
            std::chrono::system_clock::time_point now);

 private:
  std::string last_report_;
  std::chrono::system_clock::time_point last_send_{};
  std::string last_error_;
};

}  // namespace kep::orchestrator
