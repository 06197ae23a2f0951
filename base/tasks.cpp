#include "base/tasks.h"

namespace calvimere::base {

bool Tasks::start(std::function<void()> work) {
  std::shared_ptr<std::atomic<bool>> done;
  std::list<task> slot;
  try {
    done = std::make_shared<std::atomic<bool>>(false);
    slot.emplace_back();  // the list's node exists before the thread does, so a started thread is never dropped
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto thread = StartThread([work = std::move(work), done] {
    work();
    done->store(true);
  });
  if (!thread) return false;
  slot.back().thread = std::move(*thread);
  slot.back().done = std::move(done);
  tasks_.splice(tasks_.end(), slot);
  return true;
}

void Tasks::Wait() {
  // A task may start another one while we wait, so take the list until it stays empty.
  for (;;) {
    std::list<task> running;
    {
      std::lock_guard lock(mu_);
      running.swap(tasks_);
    }
    if (running.empty()) return;
    for (task& t : running) t.thread.join();
  }
}

}  // namespace calvimere::base
