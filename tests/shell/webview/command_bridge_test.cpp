// Page requests for native commands, from the remote page and from a page of the shell's own
// scheme, through the real bridge and gate; alert, confirm and print show nothing.

#include "shell_harness.h"
#include "varlo/shell/command_gate.h"

namespace varlo::test {
namespace {

// Page helpers: tryCmd reports a request's outcome under a name; raw sends request text to the
// bridge's relay as any script of the frame can, bypassing the page's invoke function.
constexpr const char* request_helpers_js = R"JS(
  async function tryCmd(name, send) {
    try { var v = await send(); return name + '=ok:' + JSON.stringify(v); }
    catch (e) { return name + '=' + e.message; }
  }
  var rawCount = 0;
  function raw(text) {
    var id = String(9000 + ++rawCount);
    return new Promise(function (resolve, reject) {
      document.addEventListener('varlo-bridge-reply', function on(e) {
        var space = e.detail.indexOf(' ');
        if (e.detail.slice(0, space) !== id) return;
        document.removeEventListener('varlo-bridge-reply', on);
        var answer = JSON.parse(e.detail.slice(space + 1));
        if (answer.ok) resolve(answer.value); else reject(new Error(answer.error));
      });
      document.dispatchEvent(new CustomEvent('varlo-bridge-request', { detail: id + ' ' + text }));
    });
  }
  function handlerVisible() {
    return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varlo);
  }
)JS";

// Tries each request and reports its outcome under its name; then "done".
std::string probe_script(const std::string& finish) {
  // The helpers come first, then `probe`, which runs on load, awaits each request in turn and
  // collects "name=outcome" lines in `out`. `finish` is script spliced in after the last line, so
  // each test picks how the lines leave the page. `alert` and `print` are only called, and the
  // counters check they showed nothing. `confirm` is expected to return a Promise, whose rejection
  // is then reported. The channel fetch name comes from the C++ constant, so page and gate use the
  // same text.
  return std::string(request_helpers_js) + R"JS(
  async function probe() {
    var invoke = window.__VARLO_INVOKE__;
    var out = [];
    out.push('handler-visible=' + handlerVisible());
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
    out.push(await tryCmd('not-object', function () { return raw('"just text"'); }));
    out.push(await tryCmd('no-name', function () { return raw('{"args":{}}'); }));
    out.push(await tryCmd('bad-args', function () { return invoke('greet', 5); }));
    out.push(await tryCmd('not-json', function () { return raw('{cmd'); }));
    )JS" + finish + R"JS(
  }
  window.addEventListener('load', function () { probe(); });
  )JS";
}

// This is the answer for every request that is not a JSON object with a command name: plain JSON
// text, an object without `cmd`, non-object arguments (5) and unparsable text.
const std::string malformed = "invalid command request: expected an object with a command name";

// These counters are incremented by the WebKit signal handlers in `watch_view` and read by the
// test after `run` returns.
struct Counters {
  std::atomic<int> script_dialogs{0};
  std::atomic<int> prints{0};
};

// Counts what WebKit would have shown: its own script dialogs and print requests.
void watch_view(Counters& counters) {
  // `ASSERT_NE` in a void helper returns from the helper only: with no view, no handler is
  // connected and the test is marked failed.
  WebKitWebView* view = main_web_view();
  ASSERT_NE(view, nullptr);
  // Returning FALSE leaves WebKit's default handling in place, so this only counts. The test
  // expects zero, so any alert, confirm or prompt that reaches WebKit's own dialog path fails it.
  g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer data) -> gboolean {
    static_cast<Counters*>(data)->script_dialogs++;
    return FALSE;
  }), &counters);
  // Returning TRUE marks the print request handled, so no print dialog opens even while it is
  // being counted.
  g_signal_connect(view, "print", G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer data) -> gboolean {
    static_cast<Counters*>(data)->prints++;
    return TRUE;
  }), &counters);
}

// This counts visible windows of the normal toplevel type, so popup-type windows are left out.
// `g_list_free` frees only the list, not the windows in it.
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
  // Each line is split at its first '=': the part before is the key and the whole rest is the
  // value. `done` is reported last and is what the test waits for.
  server_.page("index.html", std::string("<!doctype html><html><head>") + report_js + "<script>" +
                                 probe_script("out.forEach(function (line) { report(line.split('=')[0], line.slice(line.indexOf('=') + 1)); }); report('done', 1);") +
                                 "</script></head><body>listings</body></html>");
  Counters counters;
  int toplevels = -1;
  // The second callback waits for the page to finish, and the third connects the counters to the
  // view.
  int status = run(context_for(server_.url("index.html")), [&](shell::App& app) {
    EXPECT_TRUE(wait_until([&] { return server_.has_report("done=1"); }));
    // GTK is queried through `on_main` so the call runs on the thread that owns the windows.
    toplevels = on_main(app, [] { return visible_toplevels(); });
  }, [&](shell::App&) { watch_view(counters); });
  EXPECT_EQ(status, 0);
  // From the remote page the bare name "greet" is refused by the ACL, while the local page below
  // gets "not found" instead. Only the channel fetch is answered, with null.
  const std::vector<std::string> expected = {
      "handler-visible=false",
      "confirm-is-promise=true",
      "confirm=Command plugin:dialog|confirm not allowed by ACL",
      "message=Command plugin:dialog|message not allowed by ACL",
      "check=Command plugin:updater|check not allowed by ACL",
      "bare=Command greet not allowed by ACL",
      "channel=ok:null",
      "not-object=" + malformed,
      "no-name=" + malformed,
      "bad-args=" + malformed,
      "not-json=" + malformed,
  };
  // Lines are checked one by one against the report log, so order does not matter, and the trace
  // names any line that is missing.
  for (const auto& line : expected) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(server_.has_report(line));
  }
  EXPECT_EQ(counters.script_dialogs, 0);
  EXPECT_EQ(counters.prints, 0);
  // A count of one means neither a dialog window nor a print window appeared beside the main
  // window.
  EXPECT_EQ(toplevels, 1);  // the main window alone
}

// A frame of another origin inside the listings page is refused whatever it sends, even the
// channel fetch that the page itself may make, and cannot pass itself off as the page; a frame of
// the page's own origin is answered as the page is.
TEST_F(ShellTest, FramesOfAnotherOriginAreRefusedWhatTheySend) {
  // `top` is the page address that the forged request below claims as its own.
  const std::string top = server_.url("index.html");
  const std::string fetch(shell::channel_fetch_command);
  // Each frame prefixes its keys with `who` so both frames can share one report log. The forged
  // request adds fields claiming to be the top frame at `top` with no ancestors. The foreign frame
  // is still refused and the own frame still answered, so these fields do not change the outcome.
  const auto frame_page = [&](const std::string& who) {
    return std::string("<!doctype html><html><head>") + report_js + "<script>" + request_helpers_js + R"JS(
    async function probe() {
      var out = ['handler-visible=' + handlerVisible(), 'invoke-defined=' + (typeof window.__VARLO_INVOKE__)];
      out.push(await tryCmd('fetch', function () { return raw('{"cmd":")JS" + fetch + R"JS("}'); }));
      out.push(await tryCmd('message', function () { return raw('{"cmd":"plugin:dialog|message","args":{}}'); }));
      out.push(await tryCmd('forged', function () {
        return raw(JSON.stringify({ cmd: ')JS" + fetch + R"JS(', top: true, url: ')JS" + top + R"JS(',
                                    origin: location.origin, ancestors: [] }));
      }));
      out.forEach(function (line) { report(')JS" + who + R"JS(-' + line.split('=')[0], line.slice(line.indexOf('=') + 1)); });
      report(')JS" + who + R"JS(-done', 1);
    }
    window.addEventListener('load', function () { probe(); });
    </script></head><body>)JS" + who + "</body></html>";
  };
  server_.page("foreign.html", frame_page("foreign"));
  server_.page("own.html", frame_page("own"));
  server_.page("index.html", std::string("<!doctype html><html><head>") + report_js + "</head><body>listings" +
                                 "<iframe src='" + server_.url("foreign.html", "localhost") + "'></iframe>" +
                                 "<iframe src='own.html'></iframe></body></html>");
  int status = run(context_for(top), [&](shell::App&) {
    EXPECT_TRUE(wait_until([&] { return server_.has_report("foreign-done=1") && server_.has_report("own-done=1"); }));
  });
  EXPECT_EQ(status, 0);
  // Neither frame sees the message handler. The foreign frame has no invoke function, and the
  // plugin command is refused for both frames alike.
  for (const std::string& line : std::vector<std::string>{
           "foreign-handler-visible=false",
           "foreign-invoke-defined=undefined",
           "foreign-fetch=Command " + fetch + " not allowed by ACL",
           "foreign-message=Command plugin:dialog|message not allowed by ACL",
           "foreign-forged=Command " + fetch + " not allowed by ACL",
           "own-handler-visible=false",
           "own-fetch=ok:null",
           "own-message=Command plugin:dialog|message not allowed by ACL",
           "own-forged=ok:null",
       }) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(server_.has_report(line));
  }
}

TEST_F(ShellTest, LocalPageIsAnsweredNotFoundForABareNameAndStillRefusedPluginCommands) {
  // Here the outcomes go into the document title as a JSON array instead of to the page server.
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
      // The title starts with "[" only once `probe` has written its results, so this prefix test
      // marks completion.
      return title.rfind("[", 0) == 0;
    }));
  });
  EXPECT_EQ(status, 0);
  // Parsing without exceptions yields a discarded value on bad text, which fails `is_array` and
  // prints the title. An empty title after a timeout parses as "[]", and each line check below
  // then fails.
  auto lines = nlohmann::json::parse(title.empty() ? "[]" : title, nullptr, false);
  ASSERT_TRUE(lines.is_array()) << title;
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  // From the shell's own scheme a bare name is looked up and not found rather than refused, while
  // plugin commands are still refused and the channel fetch is answered.
  for (const std::string line : {"bare=Command greet not found", "message=Command plugin:dialog|message not allowed by ACL",
                                 "check=Command plugin:updater|check not allowed by ACL", "channel=ok:null"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(has(line)) << title;
  }
}

}  // namespace
}  // namespace varlo::test
