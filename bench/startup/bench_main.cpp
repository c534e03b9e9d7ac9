// The application as shipped (its builder, plug-ins and hooks) with the window on a given page.
// Prints the wall-clock time of each page-load event so that the benchmark can set them beside
// the moment it started the process.

#include <chrono>
#include <cstdio>

#include "entry.h"
#include "varlo/url.h"

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varlo_startup_bench URL\n");
    return 2;
  }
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
  auto error = builder.run(std::move(context));
  std::fprintf(stderr, "%s\n", error.message.c_str());
  return 101;
}
