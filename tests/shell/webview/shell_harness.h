#pragma once

// Runs the real shell with a test context whose window shows a loopback page, and drives it from
// a thread of the test while the main thread runs the event loop.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "entry.h"
#include "shell_test_support.h"
#include "varlo/shell/app.h"
#include "varlo/url.h"

namespace varlo::test {

// Runs f on the main thread and waits for its value.
template <class F>
auto on_main(const shell::App& app, F f) -> decltype(f()) {
  using T = decltype(f());
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  bool posted = app.post_to_main([promise, f]() mutable {
    if constexpr (std::is_void_v<T>) {
      f();
      promise->set_value();
    } else {
      promise->set_value(f());
    }
  });
  if (!posted || future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("main thread did not answer");
  return future.get();
}

// The main window's web view, found through its window (main thread).
inline WebKitWebView* main_web_view() {
  WebKitWebView* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    if (auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(it->data), "varlo-web-view"))) found = view;
  }
  g_list_free(toplevels);
  return found;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VARLO_REQUIRE_DISPLAY();
    isolate_webkit_env();
  }

  static context::AppContext context_for(const std::string& url) {
    auto ctx = context::generate_context();
    EXPECT_TRUE(ctx.has_value());
    auto parsed = Url::parse(url);
    EXPECT_TRUE(parsed.has_value()) << url;
    ctx->config.windows.at(0).url = *parsed;
    return std::move(*ctx);
  }

  // The application's own builder, with a page-load hook that counts events before marking, and
  // a set-up hook that runs `prepare` on the main thread and then `drive` on a thread of its own;
  // the application is asked to quit once `drive` returns. The value is the exit status.
  int run(context::AppContext ctx, std::function<void(shell::App&)> drive,
          std::function<void(shell::App&)> prepare = {}) {
    auto builder = app::make_builder();
    if (configure_) configure_(builder);
    builder.on_page_load([this](const shell::WebView& view, const shell::PageLoadPayload& payload) {
      (payload.event == shell::PageLoadEvent::Started ? started_ : finished_)++;
      app::on_page_load(view, payload);
    });
    std::thread driver;
    builder.setup([&](shell::App& app) -> Result<void> {
      if (prepare) prepare(app);
      driver = std::thread([app, drive]() mutable {
        try {
          drive(app);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
        app.exit(0);
      });
      return {};
    });
    auto status = builder.run_return(std::move(ctx));
    if (driver.joinable()) driver.join();
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().message);
    return status ? *status : -1;
  }

  PageServer server_;
  std::function<void(shell::AppBuilder&)> configure_;  // applied to the builder before the hooks
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
};

}  // namespace varlo::test
