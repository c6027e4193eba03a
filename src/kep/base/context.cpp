#include "kep/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kep {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  unsigned long long next_id = 1;
  std::map<unsigned long long, std::function<void()>> callbacks;
  // The callback being run by cancel(), so a registration being dropped can wait for it.
  unsigned long long running_id = 0;
  std::thread::id running_thread;
  // Keeps the link to the parent's callback alive as long as this context exists.
  CancelRegistration parent_link;
  // Its entry with the timer thread, if it has a deadline (0: none, or already fired).
  unsigned long long timer = 0;

  ~ContextState();

  void cancel(const Error& why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = why;
    dropTimer();
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto cb = std::move(it->second);
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lock.unlock();
      cb();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  // Called with mu held: the timer thread never takes a context's lock while holding its own.
  void dropTimer();
};

namespace {

// One thread fires every deadline, so a deadline cancels (and kills children, aborts
// transfers) even when nobody is waiting on the context. Most contexts end long before their
// deadline: they leave at once, and the thread is woken only for the earliest deadline, so a
// busy process does not pay a thread switch for each context it makes and ends.
class Timers {
 public:
  static Timers& instance() {
    static Timers* t = new Timers();  // never destroyed: outlives every context
    return *t;
  }

  // The entry's key, for remove().
  unsigned long long add(Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    const unsigned long long id = ++next_id_;
    auto it = entries_.emplace(Key{when, id}, std::move(s)).first;
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    if (it == entries_.begin()) cv_.notify_one();
    return id;
  }

  // Never wakes the thread: if it waits for this entry it wakes on time, finds it gone and
  // waits for the next.
  void remove(Clock::time_point when, unsigned long long id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Clock::time_point, unsigned long long>;

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: while the thread waits, the entry may be removed and its memory freed.
      if (const Clock::time_point when = first->first.first; Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto s = first->second.lock();
      entries_.erase(first);
      if (!s) continue;
      lock.unlock();
      s->cancel(ErrDeadlineExceeded);
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  unsigned long long next_id_ = 0;
  bool started_ = false;
};

}  // namespace

void ContextState::dropTimer() {
  if (timer == 0) return;
  Timers::instance().remove(*deadline, timer);
  timer = 0;
}

ContextState::~ContextState() {
  std::lock_guard lock(mu);
  dropTimer();
}

}  // namespace detail

using detail::ContextState;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    state_->callbacks.erase(id_);
    // Running on another thread right now: wait, so the caller may free what it uses.
    state_->cv.wait(lock, [&] {
      return state_->running_id != id_ || state_->running_thread == std::this_thread::get_id();
    });
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*d - Clock::now()));
}

bool Context::sleepFor(Duration d) const {
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + d;
  return !state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

CancelRegistration Context::onCancel(std::function<void()> cb) const {
  CancelRegistration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(cb));
      return reg;
    }
  }
  cb();
  return reg;
}

namespace {

std::pair<Context, CancelFunc> derive(const std::shared_ptr<ContextState>& parent,
                                      std::optional<Clock::time_point> deadline,
                                      const std::function<Context(std::shared_ptr<ContextState>)>& make) {
  auto child = std::make_shared<ContextState>();
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
  }
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  std::weak_ptr<ContextState> weak = child;
  Context parent_ctx = make(parent);
  // A raw pointer: the callback only runs inside the parent's own cancel().
  ContextState* p = parent.get();
  auto link = parent_ctx.onCancel([weak, p] {
    if (auto c = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      c->cancel(why ? *why : ErrCanceled);
    }
  });
  {
    std::lock_guard lock(child->mu);
    child->parent_link = std::move(link);
  }
  if (child->deadline) {
    if (Clock::now() >= *child->deadline) {
      child->cancel(ErrDeadlineExceeded);
    } else {
      const auto timer = detail::Timers::instance().add(*child->deadline, weak);
      std::lock_guard lock(child->mu);
      // Already fired or cancelled in between: its entry is gone or going.
      if (!child->err) child->timer = timer;
    }
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(ErrCanceled);
  };
  return {make(child), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  return derive(parent.state_, std::nullopt,
                [](std::shared_ptr<ContextState> s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration d) {
  return derive(parent.state_, Clock::now() + d,
                [](std::shared_ptr<ContextState> s) { return Context(std::move(s)); });
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point t) {
  return derive(parent.state_, t, [](std::shared_ptr<ContextState> s) { return Context(std::move(s)); });
}

}  // namespace kep
