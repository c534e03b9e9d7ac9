/*
 * Assembles the desktop shell application and starts it. make_builder registers the plug-ins, both
 * hooks, the menu and a document-start script; run_main then builds the context and hands it to
 * the builder's run. The context factory runs on a dedicated thread with an enlarged stack, which
 * is joined before the result is used. Every failure path, including run returning, ends through
 * fatal with status 101.
 */
#include "entry.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "update_flow.h"
#include "varlo/menu/menu.h"
#include "varlo/shell/dialog.h"
#include "varlo/updater/plugin.h"

namespace varlo::app {

namespace {

// This is 8 * 1024 * 1024 = 8,388,608 bytes for the context-building thread.
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

// Shared between build_context_or_exit and its thread. The factory is borrowed from the caller,
// and result stays empty until the thread writes it; it is read only after the join.
struct ContextJob {
  const ContextFactory* factory;
  std::optional<varlo::Result<varlo::context::AppContext>> result;
};

void* build_context(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  // A std::exception from the factory becomes a failed result, so the caller handles both cases
  // with one check.
  try {
    job->result = (*job->factory)();
  } catch (const std::exception& e) {
    job->result = varlo::fail(e.what());
  }
  return nullptr;
}

}  // namespace

void on_page_load(const varlo::shell::WebView& view, const varlo::shell::PageLoadPayload& payload) {
  if (payload.event != varlo::shell::PageLoadEvent::Started) return;
  (void)view.eval(std::string(marker_script));  // an evaluation that cannot be dispatched is ignored
}

varlo::Result<void> on_setup(varlo::shell::App& app) {
  // The task owns its own handle to the application; nobody waits for it.
  app.spawn([task_app = app] { check_for_update(task_app); });
  return {};
}

varlo::shell::AppBuilder make_builder() {
  varlo::shell::AppBuilder builder;
  builder.plugin(varlo::updater::updater_plugin());
  builder.plugin(varlo::shell::dialog_plugin());
  builder.on_page_load(on_page_load);
  builder.setup(on_setup);
  builder.menu([](const varlo::context::AppContext& context, std::string_view running_app_name) {
    return varlo::menu::default_menu(context.product_name(), running_app_name);
  });
  // Evaluated at commit, the marker arrives after the page's own inline, DOMContentLoaded and
  // load handlers have run; defining it at document start as well lets those see it.
  builder.document_start_script(std::string(marker_script));
  return builder;
}

varlo::context::AppContext build_context_or_exit(const ContextFactory& factory) {
  ContextJob job{&factory, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread{};
  // The thread is created only if the stack size was accepted, and either error code reaches the
  // fatal message.
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  (void)pthread_setname_np(thread, "varlo-ctx-build");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    fatal("the generated application context failed during creation: " +
          (job.result ? job.result->error().message : std::string("no result")));
  }
  return std::move(**job.result);
}

void run_main(const ContextFactory& factory) {
  auto builder = make_builder();
  auto context = build_context_or_exit(factory);
  // run hands back an error only when it stops, so reaching the next line always ends the process.
  auto error = builder.run(std::move(context));
  fatal("error while running the VARLO desktop shell: " + error.message);
}

}  // namespace varlo::app
