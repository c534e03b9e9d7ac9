// The blocking message dialog: the waiting caller's side. The backend only presents the dialog
// on the main thread and answers through the rendezvous.

#include "app_shared.h"
#include "varlo/shell/dialog.h"

namespace varlo::shell {

Result<bool> MessageDialog::show() const {
  if (app_.is_main_thread()) {
    return fail("a blocking dialog cannot be shown on the main thread: it would wait for itself");
  }
  auto wait = std::make_shared<detail::DialogWait>();
  if (!app_.shared()->add_dialog(wait)) return false;

  bool posted = app_.post_to_main([wait, request = detail::MessageRequest{title_, message_, kind_, buttons_}] {
    if (wait->answer) return;  // the application ended before the dialog could be shown
    detail::backend_present_message(request, wait);
  });
  if (!posted) return false;

  std::unique_lock lock(wait->mutex);
  wait->answered.wait(lock, [&] { return wait->answer.has_value(); });
  return *wait->answer;
}

}  // namespace varlo::shell
