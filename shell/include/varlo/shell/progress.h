#pragma once

// A small native progress window for a long task run off the main thread: a line of text, a bar
// (determinate when the total is known, pulsing otherwise), a detail line and, while the task can
// be stopped, a Cancel button. Usable from any thread; all window work happens on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "varlo/shell/app.h"

namespace varlo::shell {

class ProgressWindow {
 public:
  struct Options {
    std::string title;
    // The label of the window it belongs to; it stands above that window and goes with it.
    std::string parent_label = "main";
    // Runs on the main thread, at most once, when the user cancels (the button, or closing the
    // window while cancelling is offered).
    std::function<void()> on_cancel;
    // The shortest time between two progress updates handed to the main thread.
    std::chrono::milliseconds update_interval{100};
  };

  // Opens the window. When the application loop does not run, nothing is shown and every later
  // call does nothing.
  [[nodiscard]] static std::shared_ptr<ProgressWindow> open(App app, Options options);

  ~ProgressWindow();
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  // A new step: its text, whether it can be cancelled, and whether its bar shows the byte
  // progress (otherwise it keeps the last state). Shown at once.
  void step(std::string text, bool cancellable);
  // Bytes done so far of a total when known. Handed to the main thread at most once per update
  // interval; the latest state is shown by the next hand-over (a step or a later update).
  void progress(std::uint64_t done, std::optional<std::uint64_t> total);
  // Closes the window (also done when the object goes). Idempotent.
  void close();

  // What is shown, as the backends render it.
  struct State {
    std::string text;
    bool cancellable = false;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    bool has_progress = false;
  };

  struct Impl;

 private:
  explicit ProgressWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// "12.3 MB of 104.0 MB" when the total is known, else "12.3 MB" (decimal units: kB, MB, GB).
[[nodiscard]] std::string progress_detail(std::uint64_t done, std::optional<std::uint64_t> total);
// A byte count in decimal units with one decimal below a thousand of the unit: "512 bytes", "1.5 kB".
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

}  // namespace varlo::shell
