/*
 * Escapes text for HTML and builds the offline page by joining fixed markup with the escaped
 * product name and the escaped page address. The name appears in the title, the heading and the
 * sentence; the address is the Try again link.
 */
#include "offline_page.h"

namespace varlo::shell::detail {

// Five characters are replaced and every other byte is copied as is. For example, "a<b & 'c'"
// becomes "a&lt;b &amp; &#39;c&#39;".
std::string html_escape(std::string_view text) {
  std::string out;
  // The input size is only a lower bound, since each escape can only grow the text.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string offline_page_html(std::string_view product_name, std::string_view page_url) {
  // Escaped once and reused in all three places.
  const std::string name = html_escape(product_name);
  // Escaping '"' in the address keeps it from ending the href attribute early.
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + name +
         R"(</title><style>
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; background: #f5f5f7; color: #1d1d1f;
       font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
main { max-width: 28em; padding: 2em; text-align: center; }
h1 { font-size: 26px; font-weight: 600; margin: 0 0 0.4em; }
p { margin: 0 0 1.6em; color: #515154; }
a.button { display: inline-block; padding: 0.45em 1.3em; border-radius: 8px; background: #0a66d8; color: #fff;
           text-decoration: none; font-weight: 500; }
a.button:hover { background: #0858bd; }
</style></head><body><main><h1>)" +
         name + R"(</h1><p>The listings cannot be reached right now; )" + name +
         R"( tries again as soon as the connection is back.</p><a class="button" id="try-again" href=")" +
         html_escape(page_url) + R"(">Try again</a></main></body></html>
)";
}

}  // namespace varlo::shell::detail
