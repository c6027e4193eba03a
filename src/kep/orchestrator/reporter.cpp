#include "kep/orchestrator/reporter.h"

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/protocol/json.h"

namespace kep::orchestrator {

namespace {

constexpr std::string_view kBlockedBy = "blocked by ";

// The first kNoteLimit bytes, without a character the cut would split, and "…".
std::string cutNote(const std::string& note) {
  if (note.size() <= kNoteLimit) return note;
  size_t end = kNoteLimit;
  // Back up over at most three continuation bytes to the start of the split character.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(note[end]) & 0xC0) == 0x80; ++i) --end;
  if ((static_cast<unsigned char>(note[end]) & 0xC0) == 0x80) end = kNoteLimit;
  return note.substr(0, end) + "…";
}

}  // namespace

const std::vector<std::string>& reportedStatuses() {
  static const std::vector<std::string> list{
      std::string(store::kRunning),    std::string(store::kQueued), std::string(store::kWaitingInput),
      std::string(store::kWaitingDeps), std::string(store::kInPR),  std::string(store::kFailed),
      std::string(store::kCrashed)};
  return list;
}

std::vector<protocol::JobStatus> snapshot(const std::vector<store::Job>& jobs) {
  std::vector<protocol::JobStatus> out;
  out.reserve(jobs.size());
  for (const auto& job : jobs) {
    protocol::JobStatus s{.Ref = job.Ref, .Kind = job.Kind, .Status = job.Status, .Stage = job.Stage,
                          .UpdatedAt = job.UpdatedAt};
    if (job.Status == store::kWaitingDeps && text::startsWith(job.Note, kBlockedBy)) {
      s.BlockedBy = text::split(std::string_view(job.Note).substr(kBlockedBy.size()), ", ");
    } else {
      s.Note = cutNote(job.Note);
    }
    out.push_back(std::move(s));
  }
  return out;
}

void Reporter::tick(const Context& ctx, store::Store& store, const relay::Client& relay,
                    std::chrono::system_clock::time_point now) {
  protocol::Status status{.Jobs = snapshot(store.List(reportedStatuses()))};
  std::string encoded = protocol::encode(status);
  if (encoded == last_report_ && now - last_send_ < kReportRefresh) return;
  auto sent = relay.ReportStatus(ctx, status);
  if (sent) {
    last_report_ = std::move(encoded);
    last_send_ = now;
    last_error_.clear();
    return;
  }
  if (ctx.done()) return;
  std::string error = sent.error().message();
  if (error != last_error_) log::printf("[relay] reporting jobs for the dashboard: {}", error);
  last_error_ = std::move(error);
}

}  // namespace kep::orchestrator
