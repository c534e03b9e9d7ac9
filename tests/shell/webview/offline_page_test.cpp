// Starting while the site cannot be reached: the built-in page, its retries, and the real page
// once the site answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "shell_harness.h"

namespace varlo::test {
namespace {

// A loopback port nothing listens on (it was free a moment ago).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address is value-initialised, so port 0 is requested and the kernel picks a free port.
  // getsockname then reads back which one it chose.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The value of an async function body run in the page, as text ("error: ..." when it throws).
std::string page_value(const shell::App& app, const std::string& body) {
  // The state is shared between the test thread and WebKit's callback. The callback receives its
  // own heap-allocated shared_ptr, so the state outlives this function even if the wait below
  // times out first.
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> value;
  };
  auto wait = std::make_shared<Wait>();
  on_main(app, [&] {
    // The body runs as an async function, so it may use await and return. The length -1 means the
    // body string is nul-terminated.
    webkit_web_view_call_async_javascript_function(
        main_web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The callback owns this heap-allocated shared_ptr and deletes it at the end, after
          // notifying the waiter.
          auto* wait = static_cast<std::shared_ptr<Wait>*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::string text;
          if (value != nullptr) {
            gchar* raw = jsc_value_to_string(value);
            text = raw != nullptr ? raw : "";
            g_free(raw);
            g_object_unref(value);
          } else {
            // A failed call or a thrown exception becomes "error: " followed by the message.
            text = std::string("error: ") + (error != nullptr ? error->message : "?");
          }
          if (error != nullptr) g_error_free(error);
          {
            std::lock_guard lock((*wait)->mutex);
            (*wait)->value = text;
          }
          (*wait)->done.notify_all();
          delete wait;
        },
        new std::shared_ptr<Wait>(wait));
  });
  std::unique_lock lock(wait->mutex);
  // The wait lasts at most 10 s. If no answer came, the function returns "(no answer)" instead of
  // blocking.
  wait->done.wait_for(lock, 10s, [&] { return wait->value.has_value(); });
  return wait->value.value_or("(no answer)");
}

std::string view_title(const shell::App& app) {
  return on_main(app, [] {
    const char* title = webkit_web_view_get_title(main_web_view());
    return std::string(title != nullptr ? title : "");
  });
}

TEST_F(ShellTest, StartingOfflineShowsTheBuiltInPageThenTheRealPageOnceTheSiteAnswers) {
  // No server is started on this port until later in the test, so the first loads fail.
  const int port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  TempDir site("varlo-site");
  std::ofstream(site.path() / "index.html") << "<!doctype html><title>Listings</title>listings";
  // The shell retries the site every 700 ms.
  configure_ = [](shell::AppBuilder& builder) { builder.offline_retry_interval(700ms); };

  std::string builtin_text, builtin_link, builtin_uri, command_answer, real_marker;
  int loads_after_real = -1;
  std::unique_ptr<Child> server;
  int status = run(context_for(url), [&](shell::App& app) {
    // The built-in page's title is "Varlo"; the real page's title is "Listings".
    ASSERT_TRUE(wait_until([&] { return view_title(app) == "Varlo"; }, 20s));
    builtin_text = page_value(app, "return document.body.innerText;");
    builtin_link = page_value(app, "return document.getElementById('try-again').href;");
    // While the built-in page is shown, the view still reports the site's URL as its URI.
    builtin_uri = on_main(app, [] { return std::string(webkit_web_view_get_uri(main_web_view())); });
    // Script on the built-in page tries to invoke a command. The expected answer is "refused".
    command_answer = page_value(app, R"JS(
      try { await window.__VARLO_INVOKE__('plugin:dialog|message', { message: 'hi' }); return 'granted'; }
      catch (e) { return 'refused'; })JS");
    // Still unreachable: the retries keep the built-in page.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(view_title(app), "Varlo");

    // Python's http.server serves the site directory on the same port, so the next retry reaches
    // it.
    server =
        std::make_unique<Child>(std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port), "--bind",
                                                         "127.0.0.1", "--directory", site.path().string()});
    ASSERT_TRUE(wait_until([&] { return view_title(app) == "Listings"; }, 20s));
    real_marker = page_value(app, "return String(window.__VARLO_DESKTOP__ === true);");
    // The number of started loads is taken here, and the 2 s pause covers about three retry
    // intervals. Any retry would show up as a difference.
    int loads = started_;
    std::this_thread::sleep_for(2s);  // no retry once the real page is shown
    loads_after_real = started_ - loads;
  });
  EXPECT_EQ(status, 0);
  EXPECT_NE(builtin_text.find("Varlo"), std::string::npos) << builtin_text;
  EXPECT_NE(builtin_text.find("The listings cannot be reached"), std::string::npos) << builtin_text;
  EXPECT_NE(builtin_text.find("Try again"), std::string::npos) << builtin_text;
  EXPECT_EQ(builtin_link, url);
  EXPECT_EQ(builtin_uri, url);
  EXPECT_EQ(command_answer, "refused");
  EXPECT_EQ(real_marker, "true");
  EXPECT_EQ(loads_after_real, 0);
}

TEST_F(ShellTest, AnHttpErrorStatusIsShownAsTheSiteAnswersIt) {
  server_.page("index.html", "<!doctype html>listings");
  std::string title;
  // missing.html is never served, so the loopback server answers with an HTTP error status.
  int status = run(context_for(server_.url("missing.html")), [&](shell::App& app) {
    // The test waits for the first finished load and then pauses 500 ms, giving any replacement
    // page time to show.
    ASSERT_TRUE(wait_until([&] { return finished_ >= 1; }, 20s));
    std::this_thread::sleep_for(500ms);
    title = view_title(app);
  });
  EXPECT_EQ(status, 0);
  EXPECT_NE(title, "Varlo");  // the server's own error page, not the built-in one
}

}  // namespace
}  // namespace varlo::test
