#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace varlo::shell::detail {

// Jobs waiting for the main thread. The backend wakes the loop once per pushed job; the queue
// is open only while the loop runs, so a job posted before or after is refused, not stranded.
class MainQueue {
 public:
  bool push(std::function<void()> job);
  void run_one();
  void open();
  // Refuses further jobs and destroys the waiting ones (their captured promises break).
  void close();

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace varlo::shell::detail
