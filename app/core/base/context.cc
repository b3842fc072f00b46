/*
 * Keeps each context as a shared state with its own mutex, and cancels a tree of them by
 * callbacks. Making a child registers a callback with its parent, so a cancel travels down one
 * callback at a time and never up. Deadlines take the same path: a single timer thread calls
 * Cancel on the state when its time comes. Callbacks run with no context lock held, and ending a
 * registration waits for its callback if another thread is running it.
 */
#include "core/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ErrorKind reason = ErrorKind::kCanceled;
  bool cancellable = true;  // false only for Background()
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running_id = 0;  // id of the callback being run by Cancel
  std::thread::id running_thread;
  CancelRegistration parent_reg;  // link to the parent; reset on destruction

  ~ContextState() { parent_reg.Reset(); }

  void Cancel(ErrorKind why) {
    std::unique_lock lk(mu);
    // The first cancel fixes the reason. A later call returns at once, perhaps while the first is
    // still running callbacks.
    if (done) return;
    done = true;
    reason = why;
    cv.notify_all();
    // Callbacks leave the map one at a time, in registration order. One that is unregistered
    // before its turn, even by an earlier callback, does not run.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      // Set before the lock is dropped, so Unregister can tell that an id already gone from the
      // map is still running.
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      callbacks.erase(it);
      lk.unlock();
      fn();
      // Destroys the captures while unlocked and before the callback counts as finished, so a
      // waiting Unregister returns only after they are gone.
      fn = nullptr;
      lk.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  CancelRegistration Register(std::function<void()> fn) {
    std::unique_lock lk(mu);
    // Cancel sets done under this same lock, so a callback is either stored in time for its loop
    // or run here; none falls between.
    if (done) {
      lk.unlock();
      fn();
      return {};
    }
    if (!cancellable) return {};
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return CancelRegistration(weak_from_this(), id);
  }

  void Unregister(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id) > 0) return;
    // The callback may be running right now on another thread: wait for it.
    cv.wait(lk, [&] {
      // A callback may drop its own registration; waiting for itself would never end.
      return running_id != id || running_thread == std::this_thread::get_id();
    });
  }
};

// One process-wide thread fires deadlines. It holds weak references only, so
// a context that goes away before its deadline costs nothing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<ContextState> st) {
    std::lock_guard lk(mu_);
    // The loop already sleeps until the earliest deadline, so only an earlier one has to wake it.
    bool earliest = q_.empty() || when < q_.begin()->first;
    q_.emplace(when, std::move(st));
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto st = q_.begin()->second.lock();
      q_.erase(q_.begin());
      // Released before cancelling, because a callback may create a context with a deadline, and
      // Add takes this lock.
      lk.unlock();
      if (st) st->Cancel(ErrorKind::kDeadlineExceeded);
      // This may be the last reference. Destroying the state unregisters it from its parent, which
      // can wait, so it must not happen under mu_.
      st.reset();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> q_;
};

}  // namespace internal

using internal::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
    // Id 0 marks an empty handle, so the moved-from object's destructor unregisters nothing.
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto st = st_.lock()) st->Unregister(id_);
  st_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto* bg = [] {
    auto st = std::make_shared<ContextState>();
    st->cancellable = false;
    return new std::shared_ptr<ContextState>(st);
  }();
  return Context(*bg);
}

bool Context::Done() const {
  std::lock_guard lk(st_->mu);
  return st_->done;
}

Error Context::Err() const {
  std::lock_guard lk(st_->mu);
  if (!st_->done) return Error();
  return st_->reason == ErrorKind::kDeadlineExceeded ? Error::DeadlineExceeded()
                                                     : Error::Canceled();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(st_->mu);
  return st_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->done; });
}

void Context::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->done; });
}

CancelRegistration Context::OnDone(std::function<void()> fn) const {
  return st_->Register(std::move(fn));
}

void CancelFunc::operator()() const {
  if (st_) st_->Cancel(ErrorKind::kCanceled);
}

struct ContextFactory {
  static ContextWithCancel Make(const Context& parent,
                                std::optional<Clock::time_point> deadline) {
    auto st = std::make_shared<ContextState>();
    auto pd = parent.Deadline();
    // The earlier deadline wins: a child asking for one hour under a parent with 50 ms left gets
    // the parent's.
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    st->deadline = deadline;
    std::weak_ptr<ContextState> weak = st;
    auto parent_st = parent.state();
    // The parent stores this callback, so it holds the child weakly; a strong reference would keep
    // the child alive until the parent ended. If the parent has already ended, it runs right here
    // and the child starts out cancelled.
    st->parent_reg = parent.OnDone([weak, parent_st] {
      auto child = weak.lock();
      if (!child) return;
      ErrorKind why;
      {
        std::lock_guard lk(parent_st->mu);
        why = parent_st->reason;
      }
      child->Cancel(why);
    });
    if (deadline) {
      if (*deadline <= Clock::now()) {
        st->Cancel(ErrorKind::kDeadlineExceeded);
      } else {
        internal::DeadlineTimer::Get().Add(*deadline, weak);
      }
    }
    return {Context(st), CancelFunc(st)};
  }
};

ContextWithCancel WithCancel(const Context& parent) {
  return ContextFactory::Make(parent, std::nullopt);
}

ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline) {
  return ContextFactory::Make(parent, deadline);
}

ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout) {
  return ContextFactory::Make(parent, Clock::now() + timeout);
}

}  // namespace base
