#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace varlo::shell::detail {

// A few detached worker threads over one queue, started by the first spawn. Closing drops
// queued tasks; a task already running is abandoned, never joined, so a task blocked on the
// network cannot hold up the end of the process.
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads) : threads_(threads) {}
  ~TaskPool() { close(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when the pool is closed or no worker could be started; the task is dropped then.
  bool spawn(std::function<void()> task);
  void close();

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
  };
  static void work(const std::shared_ptr<Queue>& queue);

  std::size_t threads_;
  std::mutex start_mutex_;
  std::size_t started_ = 0;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace varlo::shell::detail
