#pragma once

// The application's assembly on the desktop shell: plug-ins, hooks and the start-up context.

#include <functional>
#include <string_view>

#include "varlo/context/product_context.h"
#include "varlo/shell/app.h"

namespace varlo::app {

// Tells a page it runs inside the desktop shell.
inline constexpr std::string_view marker_script = "window.__VARLO_DESKTOP__ = true;";

// The page-load hook: at every commit ask the view to evaluate the marker; finished does nothing.
void on_page_load(const varlo::shell::WebView& view, const varlo::shell::PageLoadPayload& payload);

// The set-up hook: starts the update flow on the task pool; never fails.
[[nodiscard]] varlo::Result<void> on_setup(varlo::shell::App& app);

// The builder with both plug-ins ("updater", then "dialog"), both hooks and the default menu.
[[nodiscard]] varlo::shell::AppBuilder make_builder();

using ContextFactory = std::function<varlo::Result<varlo::context::AppContext>()>;

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Ends the
// process with status 101 when the thread cannot be started or the context cannot be built.
[[nodiscard]] varlo::context::AppContext build_context_or_exit(const ContextFactory& factory);

// The whole entry: assemble, build the context, run. Never returns.
[[noreturn]] void run_main(const ContextFactory& factory);

}  // namespace varlo::app
