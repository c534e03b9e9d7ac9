// Page requests for native commands, from the remote page and from a page of the shell's own
// scheme, through the real bridge and gate; alert, confirm and print show nothing.

#include "shell_harness.h"
#include "varlo/shell/command_gate.h"

namespace varlo::testing {
namespace {

// Tries each request and reports its outcome under its name; then "done".
std::string probe_script(const std::string& finish) {
  return R"JS(
  async function tryCmd(name, send) {
    try { var v = await send(); return name + '=ok:' + JSON.stringify(v); }
    catch (e) { return name + '=' + e.message; }
  }
  async function probe() {
    var invoke = window.__VARLO_INVOKE__;
    var handler = window.webkit.messageHandlers.varlo;
    var out = [];
    alert('hello');
    window.print();
    var pending = confirm('sure?');
    out.push('confirm-is-promise=' + (pending instanceof Promise));
    out.push(await tryCmd('confirm', function () { return pending; }));
    out.push(await tryCmd('message', function () { return invoke('plugin:dialog|message', { message: 'x' }); }));
    out.push(await tryCmd('check', function () { return invoke('plugin:updater|check', {}); }));
    out.push(await tryCmd('bare', function () { return invoke('greet', {}); }));
    out.push(await tryCmd('channel', function () { return invoke(')JS" +
         std::string(shell::channel_fetch_command) + R"JS(', {}); }));
    out.push(await tryCmd('not-object', function () { return handler.postMessage('just text'); }));
    out.push(await tryCmd('no-name', function () { return handler.postMessage({ args: {} }); }));
    out.push(await tryCmd('bad-args', function () { return handler.postMessage({ cmd: 'greet', args: 5 }); }));
    )JS" + finish + R"JS(
  }
  window.addEventListener('load', function () { probe(); });
  )JS";
}

const std::string malformed = "invalid command request: expected an object with a command name";

struct Counters {
  std::atomic<int> script_dialogs{0};
  std::atomic<int> prints{0};
};

// Counts what WebKit would have shown: its own script dialogs and print requests.
void watch_view(Counters& counters) {
  WebKitWebView* view = main_web_view();
  ASSERT_NE(view, nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer data) -> gboolean {
    static_cast<Counters*>(data)->script_dialogs++;
    return FALSE;
  }), &counters);
  g_signal_connect(view, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer data) -> gboolean {
    static_cast<Counters*>(data)->prints++;
    return TRUE;
  }), &counters);
}

int visible_toplevels() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(it->data)) && gtk_window_get_window_type(GTK_WINDOW(it->data)) == GTK_WINDOW_TOPLEVEL) ++count;
  }
  g_list_free(toplevels);
  return count;
}

TEST_F(ShellTest, RemotePageGetsNoDialogAndEveryCommandIsRefused) {
  server_.page("index.html", std::string("<!doctype html><html><head>") + report_js + "<script>" +
                                 probe_script("out.forEach(function (line) { report(line.split('=')[0], line.slice(line.indexOf('=') + 1)); }); report('done', 1);") +
                                 "</script></head><body>listings</body></html>");
  Counters counters;
  int toplevels = -1;
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    EXPECT_TRUE(wait_until([&] { return server_.has_report("done=1"); }));
    toplevels = on_main(app, [] { return visible_toplevels(); });
  }, [&](shell::App&) { watch_view(counters); });
  EXPECT_EQ(status, 0);
  const std::vector<std::string> expected = {
      "confirm-is-promise=true",
      "confirm=Command plugin:dialog|confirm not allowed by ACL",
      "message=Command plugin:dialog|message not allowed by ACL",
      "check=Command plugin:updater|check not allowed by ACL",
      "bare=Command greet not allowed by ACL",
      "channel=ok:null",
      "not-object=" + malformed,
      "no-name=" + malformed,
      "bad-args=" + malformed,
  };
  for (const auto& line : expected) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(server_.has_report(line));
  }
  EXPECT_EQ(counters.script_dialogs, 0);
  EXPECT_EQ(counters.prints, 0);
  EXPECT_EQ(toplevels, 1);  // the main window alone
}

TEST_F(ShellTest, LocalPageIsAnsweredNotFoundForABareNameAndStillRefusedPluginCommands) {
  std::string html = std::string("<!doctype html><html><head><script>") +
                     probe_script("document.title = JSON.stringify(out);") + "</script></head><body>local</body></html>";
  auto ctx = context_for("varlo://localhost/index.html");
  ctx.assets.assets["/index.html"] = std::vector<std::uint8_t>(html.begin(), html.end());
  std::string title;
  int status = run(std::move(ctx), [&](shell::App& app) {
    EXPECT_TRUE(wait_until([&] {
      title = on_main(app, [] {
        const char* t = webkit_web_view_get_title(main_web_view());
        return std::string(t != nullptr ? t : "");
      });
      return title.rfind("[", 0) == 0;
    }));
  });
  EXPECT_EQ(status, 0);
  auto lines = nlohmann::json::parse(title.empty() ? "[]" : title, nullptr, false);
  ASSERT_TRUE(lines.is_array()) << title;
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  for (const std::string line : {"bare=Command greet not found", "message=Command plugin:dialog|message not allowed by ACL",
                                 "check=Command plugin:updater|check not allowed by ACL", "channel=ok:null"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(has(line)) << title;
  }
}

}  // namespace
}  // namespace varlo::testing
