/*
 * Creates the application's GTK windows, each holding one WebKit web view, and links that view to
 * the shell through page-load events, the script message bridge and a built-in offline page.
 * create_window builds a content manager with the bridge relay and start-up scripts, then the
 * view, an optional menu bar and the window, and records a WebView::Impl in shared->views. The
 * signal handlers get the raw Impl. on_view_destroyed stops the offline retries and nulls the view
 * and window fields, which the other functions check before acting. When a load fails for network
 * reasons, the offline page replaces it, and retries run on a timer and on network changes until a
 * real page commits.
 */
#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>

#include "../core/bridge.h"
#include "../core/offline_page.h"
#include "gtk_backend.h"

namespace varlo::shell {

using detail::GCharPtr;
using detail::GErrorPtr;
using detail::GObjectPtr;

// Returns at once if the view is gone. The evaluation is asynchronous, and the callback only
// finishes it so that the JSCValue and GError are released.
void WebView::Impl::evaluate_now(const std::string& script) {
  if (view == nullptr) return;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr /* main world */, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        // The result and any error are discarded: only the dispatch counts.
        GError* raw = nullptr;
        GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
        GErrorPtr error(raw);
      },
      nullptr);
}

// An empty handle gives empty strings.
std::string WebView::label() const { return impl_ ? impl_->label : std::string(); }
std::string WebView::window_label() const { return impl_ ? impl_->window_label : std::string(); }

// Empty for an empty handle, a destroyed view, or a view that has no address yet.
std::string WebView::url() const {
  if (!impl_ || impl_->view == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri != nullptr ? uri : "";
}

namespace detail {

GObjectPtr<GdkPixbuf> icon_pixbuf(const context::WindowIcon& icon) {
  // Rejects an empty icon or a buffer whose size is not width × height × 4 bytes; for a 32×32 icon
  // that is exactly 4096 bytes. The pixels are read as 8-bit RGBA with alpha, in rows packed at a
  // stride of width × 4.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return nullptr;
  // The GBytes holds a copy of the pixels, and the pixbuf takes its own reference to it, so this
  // wrapper can drop its reference on return.
  const GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                         static_cast<int>(icon.width * 4)));
  return pixbuf;
}

// These accessors let the core code read an Impl's label, application, liveness and dispatcher.
std::string backend_view_label(const WebView::Impl& view) { return view.label; }
std::shared_ptr<App::Shared> backend_view_app(const WebView::Impl& view) { return view.shared.lock(); }
bool backend_view_alive(const WebView::Impl& view) { return view.view != nullptr; }
PageLoadDispatcher& backend_view_dispatcher(WebView::Impl& view) { return view.dispatcher; }

// Reads back the pointer that create_window stores on each window; any other window gives null.
WebKitWebView* view_of_window(GtkWindow* window) {
  return window != nullptr ? static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), "varlo-web-view")) : nullptr;
}

namespace {

// ---- the built-in page for a site that cannot be reached ----------------------------------

// Failures of the network or of reaching the host; not answers of the site (an HTTP error
// status is a page like any other), TLS failures, or loads cancelled by another navigation.
bool is_unreachable(const GError* error) {
  if (error == nullptr) return false;
  // Any resolver failure counts, such as a host name that does not resolve.
  if (error->domain == G_RESOLVER_ERROR) return true;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_HOST_NOT_FOUND:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_PROXY_FAILED:
        return true;
      default:
        return false;
    }
  }
  // WebKit's own transport failures count as unreachable too.
  return error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
}

// A window counts as visible only if its widget is shown and its GdkWindow is neither iconified
// nor withdrawn; a window that is not realised counts as not visible.
bool window_is_visible(const WebView::Impl& impl) {
  if (impl.window == nullptr || !gtk_widget_get_visible(impl.window)) return false;
  GdkWindow* gdk = gtk_widget_get_window(impl.window);
  return gdk != nullptr && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
}

void retry_page(WebView::Impl& impl) {
  // Runs only while the offline page is up and nothing is loading, so neither the timer nor a
  // network change restarts a retry already under way.
  if (!impl.offline.showing || impl.view == nullptr || webkit_web_view_is_loading(impl.view)) return;
  webkit_web_view_load_uri(impl.view, impl.offline.retry_uri.c_str());
}

gboolean on_retry_timer(gpointer data) {
  auto& impl = *static_cast<WebView::Impl*>(data);
  // Retries are skipped while the window is hidden or minimised, but the timer keeps running until
  // stop_offline_retries removes it.
  if (window_is_visible(impl)) retry_page(impl);
  return G_SOURCE_CONTINUE;
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  // Only a change to available triggers a retry.
  if (available) retry_page(*static_cast<WebView::Impl*>(data));
}

// The ids are zeroed after removal, so repeated calls do nothing more and on_load_failed can add
// fresh ones later.
void stop_offline_retries(WebView::Impl& impl) {
  impl.offline.showing = false;
  if (impl.offline.timer != 0) g_source_remove(impl.offline.timer);
  impl.offline.timer = 0;
  if (impl.offline.monitor_handler != 0) g_signal_handler_disconnect(g_network_monitor_get_default(), impl.offline.monitor_handler);
  impl.offline.monitor_handler = 0;
}

// Returning FALSE leaves the failure to WebKit's own handling, and TRUE marks it as handled here.
// Only unreachable http or https addresses in a running application take the offline path.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  auto shared = impl->shared.lock();
  if (!shared || failing_uri == nullptr || !is_unreachable(error)) return FALSE;
  std::string uri = failing_uri;
  if (!uri.starts_with("http://") && !uri.starts_with("https://")) return FALSE;
  impl->offline.showing = true;
  // builtin_loading makes on_load_changed treat the next commit as the offline page's own rather
  // than as the real page coming back.
  impl->offline.builtin_loading = true;
  impl->offline.retry_uri = uri;
  // A further failure while already offline keeps the existing timer and handler and only updates
  // retry_uri.
  if (impl->offline.timer == 0) {
    // Clamped to at least 1 ms, so a configured interval of 0 still gives a 1 ms timer.
    auto interval = std::max<std::chrono::milliseconds::rep>(1, shared->offline_retry_interval.count());
    // impl is passed raw; on_view_destroyed removes this timer and the monitor handler through
    // stop_offline_retries.
    impl->offline.timer = g_timeout_add(static_cast<guint>(interval), on_retry_timer, impl);
  }
  if (impl->offline.monitor_handler == 0) {
    impl->offline.monitor_handler =
        g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed), impl);
  }
  // Shown in place of the failed page, which stays the view's address and back-forward entry.
  std::string html = offline_page_html(shared->context.product_name(), uri);
  webkit_web_view_load_alternate_html(view, html.c_str(), uri.c_str(), nullptr);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  // A pending built-in flag is used up first; any other commit while offline is a real page, which
  // ends the retries.
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (impl->offline.builtin_loading) {
      impl->offline.builtin_loading = false;
    } else if (impl->offline.showing) {
      stop_offline_retries(*impl);  // a real page has arrived
    }
  }
  // Only commit and finish reach the page_load hook, as Started and Finished.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  auto shared = impl->shared.lock();
  if (!shared) return;
  const char* uri = webkit_web_view_get_uri(view);
  PageLoadPayload payload{uri != nullptr ? uri : "", event == WEBKIT_LOAD_COMMITTED ? PageLoadEvent::Started : PageLoadEvent::Finished};
  // Needs the Impl to be shared-owned, which holds for every Impl made by create_window.
  WebView handle(impl->shared_from_this());
  auto call_hook = [&] {
    if (shared->page_load) shared->page_load(handle, payload);
  };
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Started goes through the view's PageLoadDispatcher, which receives the hook; Finished calls
    // it directly.
    impl->dispatcher.committed(call_hook);
  } else {
    call_hook();
  }
}

// The reply of one page request, answered on the main thread at most once.
struct PendingReply {
  // Holds its own references on the reply and the JavaScript context, so an answer can still be
  // given after on_script_message has returned. The last shared owner releases both.
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  // Copying is deleted because each object owns one reference on the reply.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const BridgeAnswer& answer) {
    // A failed answer reaches the page as an error carrying the answer's message.
    if (!answer.ok) {
      webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
      return;
    }
    // The value is sent as JSON text and parsed in the page's context; if parsing yields nothing,
    // null is returned instead.
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(context.get(), answer.value.dump().c_str()));
    if (!value) value.reset(jsc_value_new_null(context.get()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  auto shared = impl->shared.lock();
  // Created before the checks, so the not-running answer goes through the same reply path as any
  // other.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  if (!shared || impl->view == nullptr) {
    pending->answer(BridgeAnswer{false, nullptr, "the application is not running"});
    return TRUE;
  }
  // Anything that is not plain JSON data (undefined, functions, cycles) reads as malformed.
  GCharPtr json(jsc_value_to_json(message, 0));
  // A failed conversion leaves an exception pending on the context; it is cleared here so it is
  // not left behind.
  if (JSCException* exception = jsc_context_get_exception(pending->context.get())) {
    (void)exception;
    jsc_context_clear_exception(pending->context.get());
  }
  // Only the relay of the bridge's world can post here; it names the frame that sent the request
  // (the signal itself carries no frame, and the view's address may already be the next page's).
  detail::handle_message(App(shared), json ? std::string_view(json.get()) : std::string_view(), impl->window_label,
                         impl->label, [pending](BridgeAnswer answer) { pending->answer(answer); });
  // TRUE tells WebKit that the reply is handled here, now or later through pending.
  return TRUE;
}

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  // Injected into the top frame only, at document start, in the default world. The manager keeps
  // its own reference, so the local one is dropped.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// The relay goes into every frame, so that a frame's requests reach the gate as that frame's.
void add_bridge_relay(WebKitUserContentManager* manager) {
  WebKitUserScript* script =
      webkit_user_script_new_for_world(bridge_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world_name, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void apply_web_settings(WebKitWebView* view, const context::MainWindowConfig& config) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // No page inspector unless the record asks for one (it does not).
  webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false) ? TRUE : FALSE);
  webkit_settings_set_enable_javascript(settings, config.javascript_disabled ? FALSE : TRUE);
  if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
  if (config.background_color) {
    const auto& c = *config.background_color;
    // Channels of 0–255 are scaled to 0–1; for example, r = 51 gives 0.2.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  } else if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
}

// Sizes in the record are the content's (the web view's); bar_height is the menu bar above it.
void apply_size(GtkWindow* window, const context::MainWindowConfig& config, int bar_height) {
  // For example, an 800×600 record with a 24-pixel bar gives a default size of 800×624. The bar
  // height is also added to the minimum height and to any set maximum height.
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height) + bar_height);
  GdkGeometry geometry{};
  int hints = GDK_HINT_MIN_SIZE;
  geometry.min_width = static_cast<int>(config.min_width);
  geometry.min_height = static_cast<int>(config.min_height) + bar_height;
  if (config.max_width || config.max_height) {
    hints |= GDK_HINT_MAX_SIZE;
    // G_MAXINT16 is used for a maximum side the record leaves unset, so only the other side is
    // limited.
    geometry.max_width = config.max_width ? static_cast<int>(*config.max_width) : G_MAXINT16;
    geometry.max_height = config.max_height ? static_cast<int>(*config.max_height) + bar_height : G_MAXINT16;
  }
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void apply_window_settings(GtkWindow* window, const context::MainWindowConfig& config, const context::WindowIcon& icon) {
  gtk_window_set_title(window, config.title.c_str());
  // Sized as if there were no bar; on_bar_allocated applies the sizes again once the bar's height
  // is known.
  apply_size(window, config, 0);
  // The window is moved only when both coordinates are set.
  if (config.x && config.y) gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, config.focus ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, config.focusable ? TRUE : FALSE);
  gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(window, config.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
  if (config.visible_on_all_workspaces) gtk_window_stick(window);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.transparent) {
    GdkScreen* screen = gtk_window_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }
  if (config.theme) {
    // This is an application-wide GTK setting, so the last window created with a theme decides it
    // for all windows.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *config.theme == context::Theme::Dark ? TRUE : FALSE, nullptr);
  }
  if (auto pixbuf = icon_pixbuf(icon)) gtk_window_set_icon(window, pixbuf.get());
}

// Keeps its own copy of the record because the handler runs after create_window returns; done
// makes the adjustment happen only once.
struct BarFix {
  GtkWindow* window;
  context::MainWindowConfig config;
  bool done;
};

void on_bar_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* fix = static_cast<BarFix*>(data);
  // Heights of 1 or less are skipped, and the handler waits for a later allocation.
  if (fix->done || allocation->height <= 1) return;
  fix->done = true;
  apply_size(fix->window, fix->config, allocation->height);
  // A maximized or fullscreen window keeps its size, though the new hints still apply.
  if (!fix->config.maximized && !fix->config.fullscreen) {
    gtk_window_resize(fix->window, static_cast<int>(fix->config.width),
                      static_cast<int>(fix->config.height) + allocation->height);
  }
}

// Retries are stopped first because they use the view. Nulling view and window then makes every
// later callback and accessor treat the Impl as closed.
void on_view_destroyed(GtkWidget*, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  stop_offline_retries(*impl);
  impl->view = nullptr;
  impl->window = nullptr;
}

}  // namespace

Result<void, ShellError> create_window(const std::shared_ptr<App::Shared>& shared,
                                       const context::MainWindowConfig& config) {
  auto& backend = backend_of(*shared);
  // Window labels must be unique; a duplicate fails before anything is built.
  for (const auto& existing : shared->views) {
    if (existing->window_label == config.label) return tl::unexpected(ShellError::window_creation("a window labelled `" + config.label + "` already exists"));
  }
  auto impl = std::make_shared<WebView::Impl>();
  impl->label = config.label;
  impl->window_label = config.label;
  impl->shared = shared;

  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  // Registered in the bridge's own world: page scripts, in every frame, cannot post to it.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), bridge_handler_name,
                                                                              bridge_world_name)) {
    // Without the handler the page could not reach the bridge, so no window is created.
    return tl::unexpected(ShellError::window_creation("cannot register the command bridge"));
  }
  // The scripts are added in a fixed order: the relay in the bridge world, the bridge script, the
  // application's start scripts, each plugin's, and the print script last.
  add_bridge_relay(manager.get());
  add_script(manager.get(), bridge_script());
  for (const auto& source : shared->document_start_scripts) add_script(manager.get(), source);
  for (const auto& plugin : shared->plugins) {
    for (const auto& source : plugin.document_start_scripts) add_script(manager.get(), source);
  }
  add_script(manager.get(), print_script());

  // The default web context and its persistent data store, unless the record asks for a private one.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager.get(), "is-ephemeral",
                                            config.incognito ? TRUE : FALSE, nullptr));
  apply_web_settings(view, config);
  std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
  // The detail after "::" matches the name registered above. Each handler gets the raw Impl, which
  // shared->views holds below.
  g_signal_connect(manager.get(), signal.c_str(), G_CALLBACK(on_script_message), impl.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), impl.get());
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), impl.get());

  GtkWidget* window = gtk_application_window_new(backend.application.get());
  // The window draws the application's menu bar itself, so that its height is known and the
  // record's sizes can be kept for the web view alone.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = nullptr;  // none when the application has no menu
  if (backend.menubar) {
    bar = gtk_menu_bar_new_from_model(G_MENU_MODEL(backend.menubar.get()));
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  // Keeps the web view from shrinking below the record's minimum content size.
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(config.min_width), static_cast<int>(config.min_height));
  apply_window_settings(GTK_WINDOW(window), config, shared->context.window_icon);
  // Needed only with a bar; without one, the sizes set by apply_window_settings are final.
  if (bar != nullptr) {
    // The bar's height is known only once it is laid out: then the window grows by it once.
    auto* fix = new BarFix{GTK_WINDOW(window), config, false};
    g_signal_connect_data(bar, "size-allocate", G_CALLBACK(on_bar_allocated), fix,
                          [](gpointer data, GClosure*) { delete static_cast<BarFix*>(data); }, GConnectFlags{});
  }
  gtk_container_add(GTK_CONTAINER(window), box);
  // The key that view_of_window reads back.
  g_object_set_data(G_OBJECT(window), "varlo-web-view", view);
  impl->window = window;
  impl->view = view;
  shared->views.push_back(impl);

  // Loading starts before the window is shown.
  webkit_web_view_load_uri(view, config.url.href().c_str());
  if (config.visible) {
    gtk_widget_show_all(window);
  } else {
    // For a hidden window only the box and its children are marked shown, so a later plain show of
    // the window displays everything.
    gtk_widget_show_all(box);
  }
  return {};
}

}  // namespace detail

}  // namespace varlo::shell
