#include "base/tasks.h"

#include <system_error>

namespace calvimere::base {

bool Tasks::Start(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    tasks_.push_back({std::thread([work = std::move(work), done] {
                        work();
                        done->store(true);
                      }),
                      done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool StartDetached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    return false;
  }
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
