// The page marker as pages see it: at every time a page's code can ask, after reloads, across
// origins, and not again for a fragment change.

#include "shell_harness.h"

namespace varlo::test {
namespace {

// report_js comes first in head, so report() exists for the inline script. The inline script runs
// before the body is parsed.
std::string page(const std::string& body_script) {
  return std::string("<!doctype html><html><head>") + report_js + "<script>" + body_script +
         "</script></head><body>listings</body></html>";
}

TEST_F(ShellTest, MarkerIsSeenByInlineDomContentLoadedLoadAndLaterCode) {
  server_.page("index.html", page(R"JS(
    report('inline', window.__VARLO_DESKTOP__ === true);
    document.addEventListener('DOMContentLoaded', function () { report('domcontentloaded', window.__VARLO_DESKTOP__ === true); });
    window.addEventListener('load', function () {
      report('load', window.__VARLO_DESKTOP__ === true);
      setTimeout(function () { report('later', window.__VARLO_DESKTOP__ === true); }, 300);
    });)JS"));
  int status = run(context_for(server_.url("index.html")), [&](shell::App&) {
    // Five reports are expected: the four from the page's own code, plus the queued eval.
    EXPECT_TRUE(wait_until([&] { return server_.reports().size() >= 5; }));
  }, [](shell::App& app) {
    // Requested before the first commit: held back and run right after it, in the new document.
    auto view = app.webview("main");
    ASSERT_TRUE(view.has_value());
    // The value is reported through an image request to /report. The eval must run in the
    // committed document to see the marker.
    EXPECT_TRUE(view->eval("(new Image()).src = '/report?' + encodeURIComponent('queued=' + (window.__VARLO_DESKTOP__ === true));"));
  });
  EXPECT_EQ(status, 0);
  for (const char* line : {"inline=true", "domcontentloaded=true", "load=true", "later=true", "queued=true"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(server_.has_report(line));
  }
  // Exactly one load started and one finished, so the held-back eval caused no navigation of its
  // own.
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(finished_, 1);
}

TEST_F(ShellTest, EachReloadIsMarkedAndAFragmentChangeIsNot) {
  // sessionStorage keeps n across reloads. n goes 0, 1, 2, 3, giving three reloads, and then a
  // hash change instead of a fourth.
  server_.page("index.html", page(R"JS(
    var n = Number(sessionStorage.getItem('n') || '0');
    report('flag' + n, window.__VARLO_DESKTOP__ === true);
    window.addEventListener('load', function () {
      if (n < 3) {
        sessionStorage.setItem('n', String(n + 1));
        setTimeout(function () { location.reload(); }, 50);
      } else {
        location.hash = '#section';
        setTimeout(function () { report('done', location.hash); }, 500);
      }
    });)JS"));
  int status = run(context_for(server_.url("index.html")), [&](shell::App&) {
    EXPECT_TRUE(wait_until([&] { return server_.has_report("done=#section"); }));
  });
  EXPECT_EQ(status, 0);
  for (const char* line : {"flag0=true", "flag1=true", "flag2=true", "flag3=true"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(server_.has_report(line));
  }
  EXPECT_EQ(started_, 4);  // the first load and three reloads; the fragment change adds none
  EXPECT_EQ(finished_, 4);
}

TEST_F(ShellTest, APageOfAnotherOriginReachedByALinkIsMarked) {
  // The link points to the same server, but reached through the host name localhost. Clicking it
  // on load makes a second navigation.
  server_.page("index.html", page("window.addEventListener('load', function () { document.getElementById('l').click(); });") +
                                 "<a id='l' href='" + server_.url("other.html", "localhost") + "'>other</a>");
  server_.page("other.html", page("report('other-' + location.hostname, window.__VARLO_DESKTOP__ === true);"));
  int status = run(context_for(server_.url("index.html")), [&](shell::App&) {
    EXPECT_TRUE(wait_until([&] { return server_.has_report("other-localhost=true"); }));
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(server_.has_report("other-localhost=true"));
  // Two loads are expected: the first page and the linked page.
  EXPECT_EQ(started_, 2);
}

}  // namespace
}  // namespace varlo::test
