#include "page_load.h"

#include <utility>

namespace varlo::shell::detail {

void PageLoadDispatcher::eval(std::string script) {
  if (committed_once_) {
    evaluate_now_(script);
  } else {
    queued_.push_back(std::move(script));
  }
}

void PageLoadDispatcher::committed(const std::function<void()>& call_hook) {
  if (committed_once_) {
    call_hook();
    return;
  }
  // The hook's own requests join the queue behind the earlier ones; then everything runs.
  call_hook();
  committed_once_ = true;
  std::vector<std::string> queued;
  queued.swap(queued_);
  for (const auto& script : queued) evaluate_now_(script);
}

}  // namespace varlo::shell::detail
