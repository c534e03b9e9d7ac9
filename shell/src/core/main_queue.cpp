/*
 * Mutex-guarded FIFO of main-thread jobs that accepts pushes only between open and close.
 */
#include "main_queue.h"

#include <utility>

namespace varlo::shell::detail {

bool MainQueue::push(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  jobs_.push_back(std::move(job));
  return true;
}

void MainQueue::run_one() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  // The job runs after the lock is released, so it may push further jobs without deadlocking.
  job();
}

void MainQueue::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    // The swapped-out jobs are destroyed when dropped leaves scope, outside the lock.
    dropped.swap(jobs_);
  }
}

}  // namespace varlo::shell::detail
