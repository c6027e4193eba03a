#include "kep/orchestrator/narrator.h"

#include <algorithm>
#include <utility>

#include "kep/base/log.h"
#include "kep/linear/client.h"

namespace kep::orchestrator {

namespace {

bool has(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Folds a tool step into the newest queued step of the same action: up to three objects
// are named, the rest only counted.
void merge(Activity& into, const Activity& from) {
  for (const std::string& p : from.params) {
    if (has(into.params, p) || has(into.extra, p)) continue;
    if (into.params.size() < 3) {
      into.params.push_back(p);
    } else {
      into.extra.push_back(p);
      into.more = static_cast<int>(into.extra.size());
    }
  }
}

}  // namespace

PostFunc linearPoster(linear::Client& client, std::string session) {
  return [&client, session = std::move(session)](const Context& ctx, const Activity& a) -> Result<void> {
    if (a.thought()) return client.Activity(ctx, session, "thought", a.text, a.ephemeral);
    return client.Action(ctx, session, a.action, a.parameter());
  };
}

std::vector<std::string> secretsOf(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    if (value.size() >= kMinSecretBytes && !has(out, value)) out.push_back(value);
  }
  // Longest first: a value inside a longer one (the repository's folder inside a worktree
  // path) must not leave the rest of the longer one showing.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

Narrator::Narrator(std::string ref, std::string dir, std::vector<std::string> secrets, PostFunc post,
                   Duration interval)
    : ref_(std::move(ref)),
      dir_(std::move(dir)),
      secrets_(std::move(secrets)),
      post_(std::move(post)),
      interval_(interval) {}

Narrator::~Narrator() { finish(); }

std::function<void()> Narrator::start(const Context& ctx) {
  task_ = std::jthread([this, ctx] { run(ctx); });
  return [this] { finish(); };
}

void Narrator::finish() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  std::lock_guard join(join_mu_);
  if (task_.joinable()) task_.join();
}

void Narrator::step(std::string_view name, std::string_view input, std::string_view text) {
  // Described before the lock is taken: only the queue operation itself is under it.
  if (auto a = describe(name, input, text, dir_, secrets_)) add(std::move(*a));
}

runner::StepFunc Narrator::stepFunc() {
  return [this](std::string_view name, std::string_view input, std::string_view text) { step(name, input, text); };
}

void Narrator::add(Activity activity) {
  {
    std::lock_guard lock(mu_);
    if (posted_ >= kNarratePosts) return;
    if (!queue_.empty()) {
      Activity& last = queue_.back();
      if (activity.thought() && activity.ephemeral && last.thought() && last.ephemeral) {
        last = std::move(activity);
        return;
      }
      if (!activity.thought() && activity.action == last.action) {
        merge(last, activity);
        return;
      }
    }
    queue_.push_back(std::move(activity));
    if (queue_.size() > kNarrateQueue) queue_.pop_front();
    wake_ = true;
  }
  cv_.notify_one();
}

std::optional<Activity> Narrator::next() {
  std::lock_guard lock(mu_);
  if (queue_.empty() || posted_ >= kNarratePosts) return std::nullopt;
  Activity a = std::move(queue_.front());
  queue_.pop_front();
  if (++posted_ == kNarratePosts) {
    a = Activity{};
    a.text = std::string(kMoreStepsNotice);
    queue_.clear();  // nothing more is ever taken; let it go now
  }
  return a;
}

void Narrator::send(const Context& ctx, const Activity& activity) {
  auto r = post_(ctx, activity);
  if (r || ctx.done()) return;
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = true;
  }
  log::printf("[linear] {}: posting steps to the agent session: {}", ref_, r.error().message());
}

std::vector<Activity> Narrator::queued() const {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

int Narrator::posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

void Narrator::run(const Context& ctx) {
  CancelRegistration on_cancel = ctx.onCancel([this] {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  });
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      if (stop_) break;
    }
    if (auto a = next()) {
      send(ctx, *a);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, interval_, [this] { return cancelled_ || stop_; });
    } else {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return cancelled_ || stop_ || wake_; });
      wake_ = false;
    }
  }
  for (int i = 0; i < kNarrateDrain; ++i) {
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
    }
    auto a = next();
    if (!a) break;
    send(ctx, *a);
  }
}

}  // namespace kep::orchestrator
