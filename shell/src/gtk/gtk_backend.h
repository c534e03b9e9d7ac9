#pragma once

// The GTK 3 + WebKitGTK 4.1 backend's internal types.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "../core/app_shared.h"
#include "../core/page_load.h"
#include "varlo/handles/glib.h"

namespace varlo::shell {

namespace detail {

using handles::GBytesPtr;
using handles::GCharPtr;
using handles::GErrorPtr;
using handles::GObjectPtr;

struct GtkBackend {
  GObjectPtr<GtkApplication> application;  // released when the run ends
  GObjectPtr<GMenu> menubar;  // none when the application has no menu
  bool activated = false;
  GtkWidget* about = nullptr;  // the open About window, if any (weak: cleared when destroyed)
};

[[nodiscard]] GtkBackend& backend_of(App::Shared& shared);

// Window creation from the configuration (on activate).
[[nodiscard]] Result<void, ShellError> create_window(const std::shared_ptr<App::Shared>& shared,
                                                     const context::MainWindowConfig& config);

// The menu model built before the loop starts (none without the application's menu), and its
// installation at start-up.
[[nodiscard]] Result<GObjectPtr<GMenu>, ShellError> build_menu(App::Shared& shared);
void install_menu(const std::shared_ptr<App::Shared>& shared);

// The compiled-in window icon as a pixbuf; empty when the context carries none.
[[nodiscard]] GObjectPtr<GdkPixbuf> icon_pixbuf(const context::WindowIcon& icon);

// The web view of a window (set when the window is made).
[[nodiscard]] WebKitWebView* view_of_window(GtkWindow* window);
// The window the menu acts on: the active one, else the first of the application.
[[nodiscard]] GtkWindow* target_window(App::Shared& shared);

}  // namespace detail

struct WebView::Impl : std::enable_shared_from_this<WebView::Impl> {
  std::string label;
  std::string window_label;
  GtkWidget* window = nullptr;    // weak: cleared when the widget is destroyed
  WebKitWebView* view = nullptr;  // weak, as above
  std::weak_ptr<App::Shared> shared;
  detail::PageLoadDispatcher dispatcher{[this](const std::string& script) { evaluate_now(script); }};

  // The built-in page shown while the page cannot be reached, and its retries (main thread).
  struct Offline {
    bool showing = false;          // the built-in page stands for retry_uri
    bool builtin_loading = false;  // the next commit is the built-in page's own
    std::string retry_uri;
    guint timer = 0;
    gulong monitor_handler = 0;
  } offline;

  void evaluate_now(const std::string& script);
};

}  // namespace varlo::shell
