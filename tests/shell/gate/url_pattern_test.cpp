/*
 * Table-driven tests of the two matchers in the command gate, `glob_matches` and
 * `url_pattern_matches`. Each case gives a pattern, a text and the expected answer, and `run`
 * feeds every case to the matcher it is given. The glob cases show that '*' is the only wildcard:
 * it matches any run, even an empty one, and everything else matches itself case-sensitively over
 * the whole text. The URL cases show that pattern and address are split into scheme, host, port
 * and path, and each part is matched on its own. Input that cannot be split that way matches
 * nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varlo/shell/command_gate.h"

namespace varlo::shell {
namespace {

// `name` only labels the trace and `matches` is the expected answer. `pattern` and `text` are
// owned strings so a case can build its text, as with `std::string(200, 'a')`.
struct MatchCase {
  const char* name;
  std::string pattern, text;
  bool matches;
};

// Both matchers share the signature `bool(string_view, string_view)`, so one runner serves every
// table. `EXPECT_EQ` rather than `ASSERT` lets the remaining cases run after one fails.
void run(const std::vector<MatchCase>& cases, bool (*match)(std::string_view, std::string_view)) {
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": '" + c.pattern + "' vs '" + c.text + "'");
    EXPECT_EQ(match(c.pattern, c.text), c.matches);
  }
}

// "backtracks past first hit": in `a*bc` against `abxbc`, the star first takes nothing, so 'b'
// matches text[1] and then 'c' meets 'x'. The star must grow to cover "bx" so that "bc" lands on
// text[3..4]. In the last case 200 'a's hold no 'b', so every split of the six stars has to fail.
TEST(GlobMatches, StarMatchesAnyRunAndEverythingElseItself) {
  run(
      {
          {"empty both", "", "", true},
          {"empty pattern", "", "main", false},
          {"star alone on empty", "*", "", true},
          {"star alone", "*", "settings-2", true},
          {"exact", "main", "main", true},
          {"exact is not prefix", "main", "main2", false},
          {"exact is not suffix", "main", "xmain", false},
          {"case sensitive", "Main", "main", false},
          {"prefix star", "settings-*", "settings-", true},
          {"prefix star longer", "settings-*", "settings-a-b", true},
          {"inner star", "a*b", "axxb", true},
          {"inner star needs tail", "a*b", "axxbc", false},
          {"backtracks past first hit", "a*bc", "abxbc", true},
          {"several stars", "*a*b*", "xxaxxbxx", true},
          {"several stars order", "*b*a", "ab", false},
          {"double star", "a**", "a", true},
          {"no other wildcards", "a?c", "abc", false},
          {"pathological stays false", "a*a*a*a*a*a*b", std::string(200, 'a'), false},
      },
      &glob_matches);
}

TEST(UrlPatternMatches, MatchesSchemeHostPortAndPathEachOnTheirOwn) {
  run(
      {
          {"site and path", "https://pelmora.com/*", "https://pelmora.com/listings", true},
          {"root address", "https://pelmora.com/*", "https://pelmora.com", true},
          {"no path in pattern covers every path", "https://pelmora.com", "https://pelmora.com/a/b", true},
          {"other scheme", "https://pelmora.com/*", "http://pelmora.com/listings", false},
          {"scheme glob", "*://pelmora.com/*", "http://pelmora.com/", true},
          {"explicit port refused without port in pattern", "https://pelmora.com/*", "https://pelmora.com:8443/",
           false},
          {"port glob", "https://pelmora.com:*/*", "https://pelmora.com:8443/x", true},
          {"port glob also covers none", "https://pelmora.com:*/*", "https://pelmora.com/x", true},
          {"default port in address", "https://pelmora.com/*", "https://pelmora.com:443/x", true},
          {"default port in pattern", "https://pelmora.com:443/*", "https://pelmora.com/x", true},
          {"exact port", "http://127.0.0.1:8080/*", "http://127.0.0.1:8081/", false},
          {"exact path", "https://pelmora.com/listings", "https://pelmora.com/listings", true},
          {"exact path not prefix", "https://pelmora.com/listings", "https://pelmora.com/listings/x", false},
          {"query ignored", "https://pelmora.com/listings", "https://pelmora.com/listings?q=1", true},
          {"fragment ignored", "https://pelmora.com/listings", "https://pelmora.com/listings#top", true},
          {"path is case sensitive", "https://pelmora.com/listings", "https://pelmora.com/Listings", false},
          {"scheme and host are not", "HTTPS://PELMORA.com/*", "https://pelmora.COM/x", true},
          {"subdomain glob", "https://*.pelmora.com/*", "https://a.b.pelmora.com/", true},
          {"subdomain glob needs a subdomain", "https://*.pelmora.com/*", "https://pelmora.com/", false},
          {"ipv6 literal", "http://[::1]:*/*", "http://[::1]:8080/x", true},
          {"ipv6 is not ipv4", "http://127.0.0.1:*/*", "http://[::1]:8080/", false},
          {"credentials are not the host", "https://pelmora.com/*", "https://user:pw@pelmora.com/x", true},
          {"custom scheme", "varlo://localhost/*", "varlo://localhost/index.html", true},
      },
      &url_pattern_matches);
}

// Addresses built to pass a naive whole-text glob must not pass.
TEST(UrlPatternMatches, AStarNeverReachesAcrossComponents) {
  // Each address places the wanted host text outside the host, in the path, query, fragment or
  // user info, or as the start of a longer host. Since the star is matched against the host alone,
  // all of them fail. In the last case `pelmora.*` covers only the host, and the pattern names no
  // port, so the explicit 8443 is refused.
  run(
      {
          {"host in path", "https://*.pelmora.com/*", "https://evil.com/.pelmora.com/", false},
          {"host in query", "https://*.pelmora.com/*", "https://evil.com?.pelmora.com/", false},
          {"host in fragment", "https://*.pelmora.com/*", "https://evil.com#.pelmora.com/", false},
          {"host as user name", "https://*.pelmora.com/*", "https://www.pelmora.com@evil.com/", false},
          {"site as user name", "https://pelmora.com/*", "https://pelmora.com:x@evil.com/", false},
          {"suffix of another host", "https://*pelmora.com/*", "https://pelmora.com.evil.com/", false},
          {"scheme star stops at scheme", "*://pelmora.com/*", "https://evil.com/x://pelmora.com/", false},
          {"backslash authority", "https://pelmora.com/*", "https://pelmora.com\\@evil.com/", false},
          {"host with port glob", "https://pelmora.*/*", "https://pelmora.com:8443/", false},
      },
      &url_pattern_matches);
}

TEST(UrlPatternMatches, WhatCannotBePlacedMatchesNothing) {
  run(
      {
          {"pattern without scheme", "pelmora.com/*", "https://pelmora.com/", false},
          {"empty pattern", "", "https://pelmora.com/", false},
          {"pattern with user", "https://u@pelmora.com/*", "https://u@pelmora.com/", false},
          {"pattern with query", "https://pelmora.com/?q=*", "https://pelmora.com/?q=1", false},
          {"pattern with bad port", "https://pelmora.com:x/*", "https://pelmora.com/", false},
          {"empty address", "*://*/*", "", false},
          {"opaque address", "*://*/*", "about:blank", false},
          {"not an address", "*://*/*", "listings", false},
          {"unclosed ipv6", "http://*/*", "http://[::1/x", false},
          {"letters in port", "http://*:*/*", "http://host:8o/x", false},
      },
      &url_pattern_matches);
}

}  // namespace
}  // namespace varlo::shell
