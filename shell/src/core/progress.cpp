/*
 * Implements the progress window. Callers on any thread update the shared Impl under its mutex,
 * and hand_over_locked posts at most one pending main-thread job. That job copies the latest
 * state, draws it, and closes the backend window once closed is set. progress() is throttled by
 * update_interval, while step and close always hand over. The backend reports a cancel through
 * user_cancelled, which calls on_cancel at most once.
 */
#include <cstdio>

#include "progress_impl.h"

namespace varlo::shell {

std::shared_ptr<ProgressWindow> ProgressWindow::open(App app, Options options) {
  auto impl = std::make_shared<Impl>(app, std::move(options));
  bool posted = app.post_to_main([impl] { detail::backend_progress_open(*impl); });
  if (!posted) impl->closed = true;  // nothing will ever be shown
  return std::shared_ptr<ProgressWindow>(new ProgressWindow(std::move(impl)));
}

// Closing here gets the last state drawn and the window closed when the handle goes away.
ProgressWindow::~ProgressWindow() { close(); }

void ProgressWindow::Impl::hand_over_locked() {
  // A waiting job reads the state only when it runs, so this update is carried by it.
  if (hand_over_pending) return;
  hand_over_pending = true;
  last_hand_over = std::chrono::steady_clock::now();
  bool posted = app.post_to_main([self = shared_from_this()] {
    State shown;
    bool close_now = false;
    {
      std::lock_guard lock(self->mutex);
      self->hand_over_pending = false;
      shown = self->state;
      close_now = self->closed;
    }
    // After the backend window has closed, later jobs draw nothing.
    if (self->shown_closed) return;
    // The last state is drawn even when the window closes right after: a step that ended within
    // one hand-over was still reached.
    detail::backend_progress_show(*self, shown);
    if (close_now) {
      self->shown_closed = true;
      detail::backend_progress_close(*self);
    }
  });
  // Clearing the flag lets a later update try to post again.
  if (!posted) hand_over_pending = false;
}

void ProgressWindow::Impl::user_cancelled() {
  {
    std::lock_guard lock(mutex);
    if (!state.cancellable || closed || cancel_fired) return;
    cancel_fired = true;
  }
  // on_cancel runs outside the lock, so it may call step or close, which take the same mutex.
  if (options.on_cancel) options.on_cancel();
}

void ProgressWindow::step(std::string text, bool cancellable) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return;
  impl_->state.text = std::move(text);
  impl_->state.cancellable = cancellable;
  impl_->hand_over_locked();
}

void ProgressWindow::progress(std::uint64_t done, std::optional<std::uint64_t> total) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return;
  impl_->state.done = done;
  impl_->state.total = total;
  impl_->state.has_progress = true;
  // With a 100 ms interval, a call 50 ms after the last hand-over only stores the state; a later
  // step, close or progress call carries it.
  if (std::chrono::steady_clock::now() - impl_->last_hand_over >= impl_->options.update_interval) {
    impl_->hand_over_locked();
  }
}

void ProgressWindow::close() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->hand_over_locked();
}

std::string format_bytes(std::uint64_t bytes) {
  // For example, 0 gives "0 bytes", 1 gives "1 byte" and 999 gives "999 bytes".
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // The unit is chosen after rounding to one decimal, so 999.96 kB reads "1.0 MB", not "1000.0 kB".
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string progress_detail(std::uint64_t done, std::optional<std::uint64_t> total) {
  // Without a total only the done amount shows; with one it reads like "1.2 MB of 5.0 MB".
  if (!total) return format_bytes(done);
  return format_bytes(done) + " of " + format_bytes(*total);
}

}  // namespace varlo::shell
