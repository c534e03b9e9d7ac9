#include "task_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace varlo::shell::detail {

bool TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return false;
    queue_->tasks.push_back(std::move(task));
  }
  {
    std::lock_guard lock(start_mutex_);
    while (started_ < threads_) {
      try {
        std::thread(work, queue_).detach();
      } catch (const std::system_error&) {
        break;  // fewer workers; the ones running still drain the queue
      }
      ++started_;
    }
    if (started_ == 0) {
      std::lock_guard lock(queue_->mutex);
      queue_->tasks.clear();
      return false;
    }
  }
  queue_->ready.notify_one();
  return true;
}

void TaskPool::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->tasks);
  }
  queue_->ready.notify_all();
  // dropped tasks are destroyed here, outside the lock: their captures may take locks of their own
}

void TaskPool::work(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->closed || !queue->tasks.empty(); });
      if (queue->closed) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    task();
  }
}

}  // namespace varlo::shell::detail
