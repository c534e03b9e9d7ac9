// Script evaluation in a web view: the hand-over to the main thread and the queue around the
// first commit are the same everywhere; the backend evaluates a script when its dispatcher says so.

#include "app_shared.h"
#include "page_load.h"

namespace varlo::shell {

bool WebView::eval(std::string script) const {
  if (!impl_) return false;
  auto shared = detail::backend_view_app(*impl_);
  if (!shared) return false;
  App app(shared);
  if (!app.is_main_thread()) {
    return app.post_to_main([impl = impl_, script = std::move(script)]() mutable {
      if (detail::backend_view_alive(*impl)) detail::backend_view_dispatcher(*impl).eval(std::move(script));
    });
  }
  if (!detail::backend_view_alive(*impl_)) return false;
  detail::backend_view_dispatcher(*impl_).eval(std::move(script));
  return true;
}

}  // namespace varlo::shell
