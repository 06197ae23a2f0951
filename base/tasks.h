// Tasks of their own: work started on a thread that the caller does not wait for, joined only when the owner goes.
// Finished threads are joined at the next start, so the list is only as long as the tasks still running.
//
//   base::Tasks tasks;
//   tasks.Start([] { sendNotice(); });   // false when no thread could be had
//   tasks.Wait();                        // also what the destructor does
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace calvimere::base {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `work` on a thread of its own; false (and nothing runs) when the system has no thread or no memory to give,
  // also for the copy of `work` that the task keeps.
  template <class F>
  [[nodiscard]] bool Start(F&& work) {
    std::function<void()> kept;
    try {
      kept = std::forward<F>(work);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return start(std::move(kept));
  }

  // Joins every task, also those that running tasks start meanwhile. Not from inside a task.
  void Wait();

 private:
  bool start(std::function<void()> work);

  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_ only
  std::list<task> tasks_;
};

// Starts `work` on a new thread that the caller joins; nothing (and nothing runs) when the system has no thread or no
// memory to give. Every thread of the programs starts here or through the two below.
template <class F>
[[nodiscard]] std::optional<std::thread> StartThread(F&& work) noexcept {
  try {
    return std::thread(std::forward<F>(work));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

// Runs `work` on a thread nobody waits for (it must own what it uses); false (and nothing runs) when the system has no
// thread or no memory to give.
template <class F>
[[nodiscard]] bool StartDetached(F&& work) noexcept {
  std::optional<std::thread> thread = StartThread(std::forward<F>(work));
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace calvimere::base
