/*
 * Implements the App handle's operations over the state that every handle shares. Jobs for the
 * main thread are pushed onto the shared queue and the backend is then asked to wake the loop, and
 * background work goes to the task pool. Keyed state lives in a map guarded by its own mutex.
 * Blocking dialogs are held as weak references so that cleanup at the end of the run can answer
 * each one still waiting with false; after that, new registrations are refused.
 */
#include <fstream>
#include <iterator>
#include <system_error>

#include "app_shared.h"
#include "varlo/updater/bundle_location.h"

namespace varlo::shell {

// When the queue refuses the job, the loop is not woken. The result is also false when the backend
// cannot wake the loop, even though the job was already pushed.
bool App::post_to_main(std::function<void()> job) const {
  if (!shared_->main_queue->push(std::move(job))) return false;
  return detail::backend_wake(shared_);
}

void App::spawn(std::function<void()> task) const { (void)shared_->pool.spawn(std::move(task)); }

bool App::is_main_thread() const { return std::this_thread::get_id() == shared_->main_thread; }

const std::vector<std::string>& App::args() const { return shared_->args; }

// The one starting executable path, captured before main: the updater builds from it and the
// restart starts from it, so both always agree.
Result<std::filesystem::path, IoError> App::executable_path() const { return updater::starting_executable_path(); }

PackageKind App::package_kind() const { return detail::platform_package_kind(); }

const context::AppContext& App::context() const { return shared_->context; }

// The status is stored before quitting. backend_quit is main-thread only, so other threads post it
// as a job, and a failed post is ignored. Capturing `shared` by value keeps the state alive until
// the job runs.
void App::exit(int status) const {
  shared_->exit_status = status;
  if (is_main_thread()) {
    detail::backend_quit(*shared_);
    return;
  }
  auto shared = shared_;
  (void)post_to_main([shared] { detail::backend_quit(*shared); });
}

// Answering the dialogs false releases any thread blocked in MessageDialog::show.
void App::cleanup_before_exit() const {
  shared_->pool.close();
  shared_->main_queue->close();
  shared_->close_dialogs();
}

std::optional<WebView> App::webview(std::string_view label) const {
  for (const auto& view : shared_->views) {
    if (detail::backend_view_label(*view) == label) return WebView(view);
  }
  return std::nullopt;
}

// Replaces any entry already stored under the same key.
void App::manage(std::string key, std::shared_ptr<const void> state) const {
  std::lock_guard lock(shared_->states_mutex);
  shared_->states[std::move(key)] = std::move(state);
}

std::shared_ptr<const void> App::managed(std::string_view key) const {
  std::lock_guard lock(shared_->states_mutex);
  auto it = shared_->states.find(key);
  return it == shared_->states.end() ? nullptr : it->second;
}

bool App::Shared::add_dialog(const std::shared_ptr<detail::DialogWait>& wait) {
  std::lock_guard lock(dialogs_mutex);
  if (dialogs_closed) return false;
  // Expired entries are pruned on each registration, so the list holds no more dialogs than are
  // still waited on.
  std::erase_if(dialogs, [](const auto& weak) { return weak.expired(); });
  dialogs.push_back(wait);
  return true;
}

// The list is swapped out under the lock and answered outside it, so no DialogWait::set runs while
// dialogs_mutex is held. A wait that the user already answered keeps that answer, because set
// keeps the first value.
void App::Shared::close_dialogs() {
  std::vector<std::weak_ptr<detail::DialogWait>> pending;
  {
    std::lock_guard lock(dialogs_mutex);
    dialogs_closed = true;
    pending.swap(dialogs);
  }
  for (const auto& weak : pending) {
    if (auto wait = weak.lock()) wait->set(false);
  }
}

}  // namespace varlo::shell
