#pragma once

// The web-view desktop shell: an application builder with a named plug-in registry, page-load and
// set-up hooks, windows with web views made from window records, a page-to-native command bridge
// behind the command gate, the application's menu, a background task pool and post-to-main.
// No toolkit type appears here; each backend keeps its handles behind Impl.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "varlo/context/app_context.h"
#include "varlo/menu/menu_model.h"
#include "varlo/result.h"
#include "varlo/shell/error.h"

namespace varlo::shell {

enum class PageLoadEvent { Started, Finished };

struct PageLoadPayload {
  std::string url;
  PageLoadEvent event;
};

// How the running build was packaged; a plain executable or application bundle is Unknown.
enum class PackageKind { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

// A web view of a window. A cheap handle: copies refer to the same view, which may be gone
// (then eval answers false). Use it on the main thread; eval may be called from any thread.
class WebView {
 public:
  struct Impl;
  explicit WebView(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Asks the view to run a script in the page's main world. Answers only whether the request
  // could be dispatched; the script's result and errors are discarded. Before the view's first
  // commit the script waits in a queue and runs right after that commit.
  [[nodiscard]] bool eval(std::string script) const;
  [[nodiscard]] std::string label() const;
  [[nodiscard]] std::string window_label() const;
  [[nodiscard]] std::string url() const;  // the current URI, empty before any load

  [[nodiscard]] const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The running application: a cheap shared handle, usable from any thread.
class App {
 public:
  struct Shared;
  explicit App(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Hands a job to the main (event-loop) thread. False, and the job is dropped, when the loop
  // does not run (not yet, or no longer).
  [[nodiscard]] bool post_to_main(std::function<void()> job) const;
  // Runs a task on the background pool (created on first use). Tasks still running when the
  // application ends are abandoned.
  void spawn(std::function<void()> task) const;
  [[nodiscard]] bool is_main_thread() const;

  // The process arguments as recorded at start, program path first.
  [[nodiscard]] const std::vector<std::string>& args() const;
  [[nodiscard]] Result<std::filesystem::path, IoError> executable_path() const;
  [[nodiscard]] PackageKind package_kind() const;
  [[nodiscard]] const context::AppContext& context() const;

  // Ends the event loop with this exit status (from any thread).
  void exit(int status) const;
  // Runs before the process ends without the loop's own shutdown (for a relaunch).
  void cleanup_before_exit() const;

  // A web view by label; main thread only. Nothing when no such view exists (yet).
  [[nodiscard]] std::optional<WebView> webview(std::string_view label) const;

  // State a plug-in registers at init, shared read-only afterwards.
  void manage(std::string key, std::shared_ptr<const void> state) const;
  [[nodiscard]] std::shared_ptr<const void> managed(std::string_view key) const;
  template <class T>
  [[nodiscard]] std::shared_ptr<const T> state(std::string_view key) const {
    return std::static_pointer_cast<const T>(managed(key));
  }

  [[nodiscard]] const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// A plug-in's page command handler: runs on the task pool, answers the page's pending call with
// the value or rejects it with the error's message.
using CommandHandler =
    std::function<Result<nlohmann::json>(const App& app, std::string_view command, const nlohmann::json& args)>;

struct Plugin {
  std::string name;                                // the command group: "plugin:<name>|<command>"
  std::function<Result<void>(App& app)> init;      // called in registration order; may be empty
  std::vector<std::string> commands;               // the page commands it registers
  CommandHandler handler;                          // may be empty when every command is refused
  std::vector<std::string> document_start_scripts;  // placed in every page before its own scripts
};

// While a window shows the built-in page for a site it cannot reach, it tries again this often.
inline constexpr std::chrono::milliseconds default_offline_retry_interval{30'000};

using PageLoadHook = std::function<void(const WebView& view, const PageLoadPayload& payload)>;
using SetupHook = std::function<Result<void>(App& app)>;
// Makes the application's menu from the context the application runs with and the name the
// system knows the running application by. Called once, on the main thread, before the first
// window is made.
using MenuFactory =
    std::function<menu::Menu(const context::AppContext& context, std::string_view running_app_name)>;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  // Registers a plug-in: one already registered under the same name is removed first, then the
  // new one is appended, so the order of initialisation is the order of registration.
  AppBuilder& plugin(Plugin plugin);
  AppBuilder& on_page_load(PageLoadHook hook);
  AppBuilder& setup(SetupHook hook);
  // The application's menu bar; without one the application shows none.
  AppBuilder& menu(MenuFactory factory);
  // A script placed in every page of every web view at document start, in the main world.
  AppBuilder& document_start_script(std::string source);
  // When a window's page cannot be loaded because the network or the host cannot be reached,
  // the window shows a built-in page and tries again when the system reports the network back
  // and every `interval` while it is visible (default_offline_retry_interval).
  AppBuilder& offline_retry_interval(std::chrono::milliseconds interval);

  [[nodiscard]] const std::vector<Plugin>& plugins() const;

  // Builds the application and runs the event loop on the calling thread until it ends; the
  // value is the exit status. An error only when the application could not be built.
  [[nodiscard]] Result<int, ShellError> run_return(context::AppContext context);
  // As run_return, but a finished loop ends the process with its status: returns only the
  // error of an application that could not be built.
  [[nodiscard]] ShellError run(context::AppContext context);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varlo::shell
