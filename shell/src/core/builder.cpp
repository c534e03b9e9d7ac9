/*
 * Collects plug-ins, hooks, the menu factory, scripts and the offline retry interval in the
 * builder's state. run_return then moves them into a fresh App::Shared, records the start-up
 * arguments and the calling thread as the main thread, initialises the plug-ins in order and hands
 * the loop to the backend. It cleans up the shared state when the loop returns. run ends the
 * process with the status instead of returning.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app_shared.h"
#include "varlo/updater/bundle_location.h"

namespace varlo::shell {

struct AppBuilder::State {
  std::vector<Plugin> plugins;
  PageLoadHook page_load;
  SetupHook setup;
  MenuFactory menu;
  std::vector<std::string> document_start_scripts;
  std::chrono::milliseconds offline_retry_interval = default_offline_retry_interval;
};

AppBuilder::AppBuilder() : state_(std::make_unique<State>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  // A plug-in with a name already registered replaces the earlier one and moves to the end. For
  // example, registering a, b, then a again gives b, a.
  std::erase_if(state_->plugins, [&](const Plugin& p) { return p.name == plugin.name; });
  state_->plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
  state_->page_load = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  state_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::menu(MenuFactory factory) {
  state_->menu = std::move(factory);
  return *this;
}

AppBuilder& AppBuilder::document_start_script(std::string source) {
  state_->document_start_scripts.push_back(std::move(source));
  return *this;
}

AppBuilder& AppBuilder::offline_retry_interval(std::chrono::milliseconds interval) {
  state_->offline_retry_interval = interval;
  return *this;
}

const std::vector<Plugin>& AppBuilder::plugins() const { return state_->plugins; }

Result<int, ShellError> AppBuilder::run_return(context::AppContext context) {
  auto shared = std::make_shared<App::Shared>(std::move(context), std::move(state_->plugins));
  shared->page_load = std::move(state_->page_load);
  shared->setup = std::move(state_->setup);
  shared->menu = std::move(state_->menu);
  shared->document_start_scripts = std::move(state_->document_start_scripts);
  shared->offline_retry_interval = state_->offline_retry_interval;
  shared->args = updater::start_up_arguments();
  // is_main_thread compares against this id, so the thread calling run_return is the one whose
  // loop the backend runs.
  shared->main_thread = std::this_thread::get_id();
  // The builder is left with an empty state once its contents have moved into the shared state.
  state_ = std::make_unique<State>();

  App app(shared);
  for (const auto& plugin : shared->plugins) {
    if (!plugin.init) continue;
    // The first failing init ends the start-up with a PluginSetup error; later plug-ins are not
    // initialised and the backend does not run.
    if (auto done = plugin.init(app); !done) {
      return tl::unexpected(ShellError::plugin_setup(plugin.name, done.error().message));
    }
  }
  auto status = detail::backend_run(shared);
  // Runs whether the backend returned a status or an error.
  app.cleanup_before_exit();
  return status;
}

ShellError AppBuilder::run(context::AppContext context) {
  auto status = run_return(std::move(context));
  // Returns only on failure. std::_Exit skips stream flushing and destructors, so stdio is flushed
  // first.
  if (!status) return status.error();
  std::fflush(nullptr);
  // Workers of the task pool may still be blocked in a task; they are abandoned, not joined.
  std::_Exit(*status);
}

}  // namespace varlo::shell
