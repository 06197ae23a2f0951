/*
 * Implements Context as a tree of shared State nodes. Each child copies its parent's deadline,
 * keeps the earlier of the two, and registers itself by weak pointer in the parent's list so that
 * Cancel can walk down the tree. Cancellation is a flag under each node's mutex, with a condition
 * variable that wakes waiters. A deadline is never stored as a flag; it is checked against the
 * clock whenever Err is asked. Children hold their parent strongly, while parents hold children
 * only weakly.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace calvimere::base {

struct Context::State {
  std::optional<Clock::time_point> deadline;  // earliest along the chain
  std::shared_ptr<State> parent;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool canceled = false;
  std::vector<std::weak_ptr<State>> children;

  // The child list is swapped out under the lock, and the children are canceled after the lock is
  // released, so no two node locks are held at once. The early return makes repeat calls do
  // nothing.
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
  }

  bool canceledNow() const {
    std::lock_guard<std::mutex> lock(mu);
    return canceled;
  }
};

namespace {

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  bool parentCanceled = false;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->canceled) {
      parentCanceled = true;
    } else {
      auto& kids = parent->children;
      // Expired entries are pruned whenever a child is added, so the list does not grow with
      // dropped contexts.
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }), kids.end());
      kids.push_back(s);
    }
  }
  // A child of an already canceled parent is not registered, since no cancel walk would ever reach
  // it. It is marked canceled directly instead.
  if (parentCanceled) s->canceled = true;
  return s;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithDeadline(Clock::time_point deadline) const { return Context(makeChild(s_, deadline)); }

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithCancel() const { return Context(makeChild(s_, std::nullopt)); }

void Context::Cancel() const { s_->cancel(); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (s_->canceledNow()) return Error::New("context canceled").Marked(contextCanceled);
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    return Error::New("context deadline exceeded").Marked(deadlineExceeded);
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return std::max(left, Clock::duration::zero());
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  // The wait stops at the earlier of `t` and the deadline. Done decides the result, so a reached
  // deadline counts as done even though nothing notifies the waiter.
  if (s_->deadline && *s_->deadline < t) t = *s_->deadline;
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait_until(lock, t, [&] { return s_->canceled; });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->canceled; });
  } else {
    s_->cv.wait(lock, [&] { return s_->canceled; });
  }
}

}  // namespace calvimere::base
