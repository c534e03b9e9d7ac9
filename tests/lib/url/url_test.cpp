#include "varlo/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_expect.h"

namespace varlo {
namespace {

Url parsed(std::string_view input) { return test::parsed_or(Url::parse(input), input, *Url::parse("about:blank")); }

// The program's own addresses: the updater fills placeholders in the endpoint's text form, which
// depends on braces being encoded in a path and kept in a query.
TEST(Url, CompiledInAddressesKeepTheirTextForm) {
  EXPECT_EQ(parsed("https://pelmora.com/listings").href(), "https://pelmora.com/listings");
  const auto endpoint =
      parsed("https://storage.pelmora.com/storage/v1/object/public/desktop-releases/latest-{{target}}.json");
  EXPECT_EQ(endpoint.href(),
            "https://storage.pelmora.com/storage/v1/object/public/desktop-releases/latest-%7B%7Btarget%7D%7D.json");
  EXPECT_EQ(parsed("https://h/{{a}}/x?v={{current_version}}&t={{target}}#{{f}}").href(),
            "https://h/%7B%7Ba%7D%7D/x?v={{current_version}}&t={{target}}#{{f}}");
}

TEST(Url, ExposesItsComponents) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* pathname;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool special;
  };
  const Case cases[] = {
      {"HTTPS://us%65r:p%20w@Example.COM:8443/a/./b/../c?x=1&y#frag", "https", "us%65r", "p%20w", "example.com",
       8443, "/a/c", "x=1&y", "frag", true},
      {"http://[0:0::1]:80/", "http", "", "", "[::1]", std::nullopt, "/", std::nullopt, std::nullopt, true},
      {"wss://h:443?", "wss", "", "", "h", std::nullopt, "/", "", std::nullopt, true},
      {"ftp://h:2121#", "ftp", "", "", "h", 2121, "/", std::nullopt, "", true},
      {"file://localhost/C|/x", "file", "", "", "", std::nullopt, "/C:/x", std::nullopt, std::nullopt, true},
      {"file://server/share", "file", "", "", "server", std::nullopt, "/share", std::nullopt, std::nullopt, true},
      {"foo:bar baz?q#f", "foo", "", "", "", std::nullopt, "bar baz", "q", "f", false},
      {"foo://u@H:80", "foo", "u", "", "H", 80, "", std::nullopt, std::nullopt, false},
      {"web+demo:/.//not-a-host/", "web+demo", "", "", "", std::nullopt, "//not-a-host/", std::nullopt, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parsed(c.input);
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.username(), c.username);
    EXPECT_EQ(url.password(), c.password);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.pathname(), c.pathname);
    EXPECT_EQ(url.query(), c.query);
    EXPECT_EQ(url.fragment(), c.fragment);
    EXPECT_EQ(url.is_special(), c.special);
  }
}

TEST(Url, ErrorsNameWhatIsWrong) {
  struct Case {
    std::string_view input;
    const char* message;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/listings", "relative URL without a base"},
      {"pelmora.com/listings", "relative URL without a base"},
      {"1http://a/", "relative URL without a base"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:8o/", "invalid port number"},
      {"http://[1::2::3]/", "invalid IPv6 address: more than one \"::\""},
      {"http://[::1/", "invalid IPv6 address: missing ']'"},
      {"http://1.2.3.256/", "invalid IPv4 address: the number is out of range"},
      {"http://1.2.3.4.5/", "invalid IPv4 address: more than four parts"},
      {"http://a b/", "forbidden code point U+0020 in host"},
      {"http://a%00b/", "forbidden code point U+0000 in host"},
      {"foo://a|b/", "forbidden code point '|' in host"},
      // A NUL after non-ASCII text must not cut the label short on its way through IDNA.
      {std::string_view("http://\xC3\xA9\0x/", 12), "forbidden code point U+0000 in host"},
      {std::string_view("http://b\xC3\xBC" "cher\0.de/", 19), "forbidden code point U+0000 in host"},
      {"http://xn--a/", "invalid international domain name: "},
      {"http://\u05d0\u05d1-.com/", "invalid international domain name: the host name breaks the rule for right-to-left"},
      {"http://xn--xn--a-ecp.com/", "invalid international domain name: an \"xn--\" label decodes to another"},
      {"http://a\u200cb/", "invalid international domain name: a zero-width joiner or non-joiner"},
      {"http://\uff05\uff14\uff11.com/", "forbidden code point '%' in host"},
      {"http://%C3/", "invalid international domain name: not UTF-8 after percent-decoding"},
      {"http://\xC2\xAD/", "empty host"},
      {"http:///", "missing host"},
      {"https://user@/", "missing host after credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto url = Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().message.rfind(c.message, 0), 0u) << url.error().message;
  }
}

// A URL's credentials are secrets; an error must not repeat them (errors reach logs and dialogs).
TEST(Url, ErrorsDoNotRepeatTheInput) {
  for (const char* input : {"https://me:hunter2@[::1/", "https://me:hunter2@host:99999/", "https://me:hunter2@a b/"}) {
    SCOPED_TRACE(input);
    const auto url = Url::parse(input);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message.find("hunter2"), std::string::npos) << url.error().message;
  }
}

TEST(Url, InvalidUtf8BecomesReplacementCharacters) {
  // Bytes that are not UTF-8 are read as U+FFFD (one per maximal ill-formed part), as decoding
  // the text into code points does, so the href is always valid UTF-8.
  EXPECT_EQ(parsed("http://h/\xFF\xC3?\xE2\x82#\xED\xA0\x80").href(),
            "http://h/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
}

// Labels with ASCII that IDNA2008 refuses but the Standard allows (hyphens anywhere, punctuation),
// beside every digit: the href must read back to itself, as a release manifest written from a
// parsed URL is read again. Expected forms are Node's.
TEST(Url, InternationalHostsReadBackToThemselves) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://\u0457\u0455)0123456789/", "https://xn--)0123456789-mvjza/"},
      {"https://-\u00fc_0123456789-/", "https://xn---_0123456789--wob/"},
      {"https://b\u00fc-(0123456789)/", "https://xn--b-(0123456789)-gsb/"},
  };
  for (const auto& [input, href] : cases) {
    SCOPED_TRACE(std::string(input));
    EXPECT_EQ(parsed(input).href(), href);
    EXPECT_EQ(parsed(href).href(), href);
  }
}

TEST(Url, EqualityComparesTheSerialisation) {
  EXPECT_EQ(parsed("HTTP://Example.com:80/a/../b"), parsed("http://example.com/b"));
  EXPECT_FALSE(parsed("http://example.com/b") == parsed("http://example.com/b/"));
}

}  // namespace
}  // namespace varlo
