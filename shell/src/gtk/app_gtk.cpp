#include <cstdio>
#include <cstring>

#include "gtk_backend.h"

namespace varlo::shell::detail {

GtkBackend& backend_of(App::Shared& shared) { return *static_cast<GtkBackend*>(shared.backend.get()); }

namespace {

struct IdleJob {
  std::shared_ptr<MainQueue> queue;
};

gboolean run_idle_job(gpointer data) {
  static_cast<IdleJob*>(data)->queue->run_one();
  return G_SOURCE_REMOVE;
}

void free_idle_job(gpointer data) { delete static_cast<IdleJob*>(data); }

// The application whose assets the local scheme serves (main thread only). WebKit keeps one
// scheme handler per process, so a later run in the same process takes it over.
std::weak_ptr<App::Shared> g_scheme_owner;

const char* mime_type_of(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) { return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix; };
  if (ends_with(".html") || ends_with(".htm")) return "text/html";
  if (ends_with(".js") || ends_with(".mjs")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".json")) return "application/json";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void on_local_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path != nullptr && *path != '\0' ? path : "/";
  if (key == "/") key = "/index.html";
  auto shared = g_scheme_owner.lock();
  auto asset = shared ? shared->context.assets.get(key) : std::nullopt;
  if (!asset) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", key.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  GBytesPtr bytes(g_bytes_new(asset->data(), asset->size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(asset->size()), mime_type_of(key));
}

void register_local_scheme_once() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, local_scheme, on_local_scheme_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), local_scheme);
}

// Web content runs in WebKit's sandbox (bubblewrap namespaces and a seccomp filter, D-Bus only
// through xdg-dbus-proxy), as it always does on the target platform. WebKit allows the choice only
// before its first web process starts, so it is made once, before any web view exists.
void enable_web_sandbox_once() {
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  if (!webkit_web_context_get_sandbox_enabled(context)) webkit_web_context_set_sandbox_enabled(context, TRUE);
}

using SharedRef = std::shared_ptr<App::Shared>;

void on_startup(GApplication*, gpointer data) { install_menu(*static_cast<SharedRef*>(data)); }

void on_activate(GApplication*, gpointer data) {
  const SharedRef& shared = *static_cast<SharedRef*>(data);
  auto& backend = backend_of(*shared);
  if (backend.activated) return;
  backend.activated = true;

  auto fatal = [&](const ShellError& error) {
    std::fprintf(stderr, "Failed to setup app: %s\n", error.message.c_str());
    shared->exit_status = 101;
    g_application_quit(G_APPLICATION(backend.application.get()));
  };
  for (const auto& config : shared->context.windows()) {
    if (!config.create) continue;
    if (auto made = create_window(shared, config); !made) return fatal(made.error());
  }
  if (shared->setup) {
    auto setup = std::move(shared->setup);  // consumed by its one call
    shared->setup = nullptr;
    App app(shared);
    if (auto done = setup(app); !done) return fatal(ShellError::setup_hook(done.error().message));
  }
}

void free_shared_ref(gpointer data, GClosure*) { delete static_cast<SharedRef*>(data); }

}  // namespace

bool backend_wake(const std::shared_ptr<App::Shared>& shared) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle_job, new IdleJob{shared->main_queue}, free_idle_job);
  return true;
}

void backend_quit(App::Shared& shared) {
  if (shared.backend && backend_of(shared).application) {
    g_application_quit(G_APPLICATION(backend_of(shared).application.get()));
  }
}

Result<int, ShellError> backend_run(const std::shared_ptr<App::Shared>& shared) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return tl::unexpected(ShellError::display_unavailable(std::getenv("DISPLAY")));
  }
  auto backend = std::make_shared<GtkBackend>();
  shared->backend = backend;
  g_set_application_name(shared->context.product_name().c_str());

  auto menubar = build_menu(*shared);
  if (!menubar) return tl::unexpected(menubar.error());
  backend->menubar = std::move(*menubar);
  enable_web_sandbox_once();
  register_local_scheme_once();
  g_scheme_owner = shared;

  const std::string& id = shared->context.identifier();
  // Non-unique: a second launch runs on its own instead of handing its arguments to the first.
  backend->application.reset(gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr,
                                                   G_APPLICATION_NON_UNIQUE));
  g_signal_connect_data(backend->application.get(), "startup", G_CALLBACK(on_startup), new SharedRef(shared),
                        free_shared_ref, GConnectFlags{});
  g_signal_connect_data(backend->application.get(), "activate", G_CALLBACK(on_activate), new SharedRef(shared),
                        free_shared_ref, GConnectFlags{});

  shared->main_queue->open();
  int status = g_application_run(G_APPLICATION(backend->application.get()), 0, nullptr);
  shared->main_queue->close();
  shared->close_dialogs();

  // Windows left open after a quit are destroyed here so their web processes end with the run.
  GList* windows = g_list_copy(gtk_application_get_windows(backend->application.get()));
  for (GList* it = windows; it != nullptr; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
  g_list_free(windows);
  // Dialogs still open were answered false above; they go with the run.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    if (g_object_get_data(G_OBJECT(it->data), "varlo-dialog") != nullptr) gtk_widget_destroy(GTK_WIDGET(it->data));
  }
  g_list_free(toplevels);
  shared->views.clear();
  backend->application.reset();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);

  return status != 0 ? status : shared->exit_status.load();
}

}  // namespace varlo::shell::detail
