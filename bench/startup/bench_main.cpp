// The application as shipped (its builder, plug-ins and hooks) with the window on a given page.
// Prints the wall-clock time of each page-load event, and of the start-up steps before the first
// commit ("phase NAME TIME"), so that the benchmark can set them beside the moment it started the
// process. The steps are observed through signal emission hooks, without touching the shell.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

#include "entry.h"
#include "varlo/url.h"

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void phase(const char* name) {
  std::printf("phase %s %.6f\n", name, now_seconds());
  std::fflush(stdout);
}

// Prints the step named by the hook's data the first time the signal is emitted.
gboolean once_hook(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  phase(static_cast<const char*>(data));
  return FALSE;  // removes the hook
}

gboolean window_map_hook(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  if (!GTK_IS_WINDOW(g_value_get_object(&params[0]))) return TRUE;
  phase("window_mapped");
  return FALSE;
}

gboolean window_draw_hook(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  if (!GTK_IS_WINDOW(g_value_get_object(&params[0]))) return TRUE;
  phase("window_drawn");
  return FALSE;
}

gboolean load_started_hook(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  if (g_value_get_enum(&params[1]) != WEBKIT_LOAD_STARTED) return TRUE;
  phase("load_started");
  return FALSE;
}

void add_hook(GType type, const char* signal, GSignalEmissionHook hook, const char* name) {
  g_type_class_ref(type);  // a signal's id exists once its class does; kept for the process
  g_signal_add_emission_hook(g_signal_lookup(signal, type), 0, hook, const_cast<char*>(name), nullptr);
}

// GTK's own types are touched only once GTK is initialised: at the application's start-up.
gboolean on_application_startup(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  phase("gtk_application_startup");
  add_hook(G_TYPE_APPLICATION, "activate", once_hook, "activate");
  add_hook(GTK_TYPE_WIDGET, "map", window_map_hook, nullptr);
  add_hook(GTK_TYPE_WIDGET, "draw", window_draw_hook, nullptr);
  add_hook(WEBKIT_TYPE_WEB_CONTEXT, "initialize-web-extensions", once_hook, "web_extensions_initialised");
  add_hook(WEBKIT_TYPE_WEB_VIEW, "load-changed", load_started_hook, nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  phase("main");
  if (argc != 2) {
    std::fprintf(stderr, "usage: varlo_startup_bench URL\n");
    return 2;
  }
  add_hook(GDK_TYPE_DISPLAY_MANAGER, "display-opened", once_hook, "display_opened");
  add_hook(G_TYPE_APPLICATION, "startup", on_application_startup, nullptr);
  auto builder = varlo::app::make_builder();
  builder.on_page_load([](const varlo::shell::WebView& view, const varlo::shell::PageLoadPayload& payload) {
    bool started = payload.event == varlo::shell::PageLoadEvent::Started;
    std::printf("%s %.6f\n", started ? "commit" : "finished", now_seconds());
    std::fflush(stdout);
    varlo::app::on_page_load(view, payload);
  });
  builder.setup([](varlo::shell::App&) -> varlo::Result<void> { return {}; });  // no update check here
  auto context = varlo::app::build_context_or_exit([&]() -> varlo::Result<varlo::context::AppContext> {
    auto ctx = varlo::context::generate_context();
    if (!ctx) return ctx;
    auto url = varlo::Url::parse(argv[1]);
    if (!url) return tl::unexpected(url.error());
    ctx->config.windows.at(0).url = *url;
    return ctx;
  });
  phase("context_built");
  auto error = builder.run(std::move(context));
  std::fprintf(stderr, "%s\n", error.message.c_str());
  return 101;
}
