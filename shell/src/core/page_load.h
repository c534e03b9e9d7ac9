#pragma once

#include <functional>
#include <string>
#include <vector>

namespace varlo::shell::detail {

// Script evaluation around a web view's first commit: until then requests wait in a queue;
// at the first commit the page-load hook runs first (its requests run at once) and the queue is
// drained right after, in request order. Main thread only.
class PageLoadDispatcher {
 public:
  explicit PageLoadDispatcher(std::function<void(const std::string&)> evaluate_now)
      : evaluate_now_(std::move(evaluate_now)) {}

  void eval(std::string script);
  // A navigation committed: call_hook delivers the Started event to the page-load hook.
  void committed(const std::function<void()>& call_hook);

 private:
  std::function<void(const std::string&)> evaluate_now_;
  bool committed_once_ = false;
  std::vector<std::string> queued_;
};

}  // namespace varlo::shell::detail
