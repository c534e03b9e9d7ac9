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
  // The view has committed, so the hook's own requests run at once; the ones that waited for
  // this commit follow, in request order.
  committed_once_ = true;
  call_hook();
  std::vector<std::string> queued;
  queued.swap(queued_);
  for (const auto& script : queued) evaluate_now_(script);
}

}  // namespace varlo::shell::detail
