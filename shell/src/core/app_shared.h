#pragma once

// The state behind every App handle, shared by the core and the backend.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main_queue.h"
#include "task_pool.h"
#include "varlo/shell/app.h"
#include "varlo/shell/command_gate.h"
#include "varlo/shell/dialog.h"

namespace varlo::shell {

namespace detail {

// A blocking dialog's rendezvous: the main thread answers, the waiting thread reads.
struct DialogWait {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<bool> answer;

  void set(bool value) {
    {
      std::lock_guard lock(mutex);
      if (answer) return;  // the first answer wins (the user's, or false at quit)
      answer = value;
    }
    answered.notify_all();
  }
};

// What a message dialog shows.
struct MessageRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

class PageLoadDispatcher;  // page_load.h

// The local URI scheme under which the shell serves the application's own assets.
inline constexpr const char* local_scheme = "varlo";

}  // namespace detail

struct App::Shared {
  Shared(context::AppContext ctx, std::vector<Plugin> plugin_list)
      : context(std::move(ctx)),
        plugins(std::move(plugin_list)),
        gate(context.grants, {detail::local_scheme}) {}

  const context::AppContext context;
  const std::vector<Plugin> plugins;
  PageLoadHook page_load;
  SetupHook setup;
  MenuFactory menu;  // empty: no menu
  std::vector<std::string> document_start_scripts;
  std::chrono::milliseconds offline_retry_interval = default_offline_retry_interval;
  std::vector<std::string> args;
  std::thread::id main_thread;
  CommandGate gate;

  std::shared_ptr<detail::MainQueue> main_queue = std::make_shared<detail::MainQueue>();
  detail::TaskPool pool{4};
  std::atomic<int> exit_status{0};

  std::mutex states_mutex;
  std::map<std::string, std::shared_ptr<const void>, std::less<>> states;

  std::mutex dialogs_mutex;
  bool dialogs_closed = false;
  std::vector<std::weak_ptr<detail::DialogWait>> dialogs;

  // Main thread only: the web views of the windows, by creation order.
  std::vector<std::shared_ptr<WebView::Impl>> views;
  // The backend's own state (toolkit handles).
  std::shared_ptr<void> backend;

  // Registers a pending dialog; false once the application has ended.
  bool add_dialog(const std::shared_ptr<detail::DialogWait>& wait);
  // At the end of the loop: every pending dialog answers false.
  void close_dialogs();
};

namespace detail {

// Hooks each backend implements.
[[nodiscard]] Result<int, ShellError> backend_run(const std::shared_ptr<App::Shared>& shared);
// Wakes the main loop for one job of shared.main_queue; false if it cannot.
[[nodiscard]] bool backend_wake(const std::shared_ptr<App::Shared>& shared);
// Asks the loop to end (main thread).
void backend_quit(App::Shared& shared);
[[nodiscard]] std::string backend_view_label(const WebView::Impl& view);
// The application a view belongs to; null once it has ended.
[[nodiscard]] std::shared_ptr<App::Shared> backend_view_app(const WebView::Impl& view);
// Whether the view still exists (main thread).
[[nodiscard]] bool backend_view_alive(const WebView::Impl& view);
// The view's script queue around its first commit, which evaluates through the backend (main thread).
[[nodiscard]] PageLoadDispatcher& backend_view_dispatcher(WebView::Impl& view);
// Presents a message dialog without a parent window, OK the default button (main thread). The
// user's answer, true only for OK, goes to `wait`; a dialog still open when the run ends is
// closed by the backend.
void backend_present_message(const MessageRequest& request, const std::shared_ptr<DialogWait>& wait);

// How this build was packaged, as far as the running process can tell. One implementation per
// platform (package_kind_linux.cpp; package_kind_mac.mm), not per backend.
[[nodiscard]] PackageKind platform_package_kind();

}  // namespace detail

}  // namespace varlo::shell
