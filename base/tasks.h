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

  // Runs `work` on a thread of its own; false (and nothing runs) when the system has no thread or no memory to give.
  bool Start(std::function<void()> work);

  // Joins every task, also those that running tasks start meanwhile. Not from inside a task.
  void Wait();

 private:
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
std::optional<std::thread> StartThread(F&& work) noexcept {
  try {
    return std::thread(std::forward<F>(work));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

// Runs `work` on a thread nobody waits for (it must own what it uses); false (and nothing runs) when the system has no
// thread or no memory to give.
bool StartDetached(std::function<void()> work);

}  // namespace calvimere::base
