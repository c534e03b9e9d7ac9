#pragma once

// The progress window's shared state: the core throttles and hands states to the main thread,
// where the backend draws them.

#include <chrono>
#include <memory>
#include <mutex>

#include "varlo/shell/progress.h"

namespace varlo::shell {

struct ProgressWindow::Impl : std::enable_shared_from_this<ProgressWindow::Impl> {
  Impl(App a, Options o) : app(std::move(a)), options(std::move(o)) {}

  App app;
  Options options;

  std::mutex mutex;
  State state;
  bool closed = false;
  bool hand_over_pending = false;
  std::chrono::steady_clock::time_point last_hand_over{};

  // Main thread only.
  std::shared_ptr<void> native;  // the backend's widgets
  bool cancel_fired = false;
  bool shown_closed = false;

  // Posts one hand-over unless one is already waiting (it will read the latest state). Called
  // with the mutex held.
  void hand_over_locked();
  // The backend calls it on the main thread when the user cancels.
  void user_cancelled();
};

namespace detail {

// Backend hooks, main thread only.
void backend_progress_open(ProgressWindow::Impl& impl);
void backend_progress_show(ProgressWindow::Impl& impl, const ProgressWindow::State& state);
void backend_progress_close(ProgressWindow::Impl& impl);

}  // namespace detail

}  // namespace varlo::shell
