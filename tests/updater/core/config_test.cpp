// The updater's configuration, the plug-in check, the builder and the pieces of a request that
// need no network: endpoint addresses, header checks, the Content-Length rule and the buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "fake_app.h"
#include "http_client.h"
#include "varlo/updater/updater.h"

namespace varlo::updater {
namespace {

using nlohmann::json;
using test::FakeApp;
using test::make_app;

// Only passed through and compared, never used to check a signature in this file.
const std::string kKey = "dW50cnVzdGVkIGNvbW1lbnQ6IGtleQpSV1E9Cg==";

TEST(UpdaterConfig, ReadsKeysAliasesAndWindowsSection) {
  const json section = {
      {"endpoints", {"https://example.com/latest-{{target}}.json", "https://mirror.example.com/x?v={{current_version}}"}},
      {"pubkey", kKey},
      {"dangerous-accept-invalid-certs", true},
      {"dangerousAcceptInvalidHostnames", true},
      {"somethingElse", {{"ignored", 1}}},
      {"windows", {{"installer-args", {"/S", "/D=x"}}, {"installMode", "quiet"}}},
  };
  // The first endpoint's braces sit in the path and are percent-encoded when parsed, so {{target}}
  // becomes %7B%7Btarget%7D%7D. Braces in the second endpoint's query stay as written. The
  // EndpointAddress cases show that placeholders in the path are still replaced.
  auto config = read_updater_config(section);
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_EQ(config->endpoints.size(), 2u);
  EXPECT_EQ(config->endpoints[0].href(), "https://example.com/latest-%7B%7Btarget%7D%7D.json");
  EXPECT_EQ(config->endpoints[1].href(), "https://mirror.example.com/x?v={{current_version}}");
  EXPECT_EQ(config->pubkey, kKey);
  // A flag that is absent reads as false.
  EXPECT_FALSE(config->dangerous_insecure_transport_protocol);
  // The kebab-case alias and the camelCase key are both accepted, one per flag.
  EXPECT_TRUE(config->dangerous_accept_invalid_certs);
  EXPECT_TRUE(config->dangerous_accept_invalid_hostnames);
  ASSERT_TRUE(config->windows);
  EXPECT_EQ(config->windows->installer_args, (std::vector<std::string>{"/S", "/D=x"}));
  EXPECT_EQ(config->windows->install_mode, WindowsInstallMode::Quiet);

  // A null `windows` counts as absent. Endpoints may be missing from the section; it is building
  // the updater that needs them.
  auto minimal = read_updater_config(json{{"pubkey", kKey}, {"windows", nullptr}});
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->endpoints.empty());
  EXPECT_FALSE(minimal->windows);
}

TEST(UpdaterConfig, RejectsInvalidSections) {
  struct Case {
    const char* name;
    json section;
    const char* message_part;
  };
  // Messages name the camelCase key even when the alias was used, as in the "flag not a boolean"
  // case. Giving both a key and its alias is an error.
  const Case cases[] = {
      {"not an object", json::array(), "object"},
      {"pubkey missing", json{{"endpoints", json::array()}}, "pubkey"},
      {"pubkey not a string", json{{"pubkey", 5}}, "pubkey"},
      {"endpoints not a list", json{{"pubkey", kKey}, {"endpoints", "https://a.example"}}, "endpoints"},
      {"endpoint not a string", json{{"pubkey", kKey}, {"endpoints", {1}}}, "endpoints"},
      {"endpoint not a URL", json{{"pubkey", kKey}, {"endpoints", {"not a url"}}}, "not a url"},
      {"key and alias", json{{"pubkey", kKey}, {"dangerousAcceptInvalidCerts", true},
                              {"dangerous-accept-invalid-certs", true}}, "dangerousAcceptInvalidCerts"},
      {"flag not a boolean", json{{"pubkey", kKey}, {"dangerous-insecure-transport-protocol", "yes"}},
       "dangerousInsecureTransportProtocol"},
      {"windows not an object", json{{"pubkey", kKey}, {"windows", 3}}, "windows"},
      {"install mode unknown", json{{"pubkey", kKey}, {"windows", {{"installMode", "loud"}}}}, "installMode"},
      {"install mode key and alias", json{{"pubkey", kKey}, {"windows", {{"installMode", "quiet"}, {"install-mode", "quiet"}}}},
       "installMode"},
      {"installer args not strings", json{{"pubkey", kKey}, {"windows", {{"installerArgs", {1}}}}}, "installerArgs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_updater_config(c.section);
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message.find(c.message_part), std::string::npos) << config.error().message;
  }
}

// Start-up checks prefix every message with the plug-in name. An http endpoint anywhere in the
// list is refused, and a null section fails as well.
TEST(UpdaterPlugin, InitialisationChecksTheSection) {
  const json insecure = {{"pubkey", kKey}, {"endpoints", {"https://a.example/x", "http://b.example/x"}}};
  auto refused = init_updater_plugin(&insecure);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid configuration for plugin `updater`: The configured updater endpoint must use a secure protocol "
            "like `https`.");

  const json no_key = {{"endpoints", {"https://a.example/x"}}};
  auto missing = init_updater_plugin(&no_key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "invalid configuration for plugin `updater`: missing field `pubkey`");
  EXPECT_FALSE(init_updater_plugin(nullptr));

  // No endpoints passes the start-up check; building the updater then fails.
  auto app = make_app(json{{"pubkey", kKey}});
  // The section passes the start-up check, but building from it gives NoEndpoints.
  auto built = updater(app);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), ErrorKind::NoEndpoints);
  EXPECT_EQ(built.error().message(), "Updater does not have any endpoints set.");
}

// Any scheme but https is refused, including wss and file, and one bad endpoint is enough.
// Upper-case HTTPS passes.
TEST(UpdaterPlugin, ValidateEndpointsWantsExactlyHttps) {
  for (const char* text : {"http://a.example/", "wss://a.example/", "ftp://a.example/", "file:///x"}) {
    SCOPED_TRACE(text);
    auto result = validate_endpoints({Url::parse("https://ok.example/").value(), Url::parse(text).value()});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InsecureEndpoint);
  }
  EXPECT_TRUE(validate_endpoints({Url::parse("HTTPS://ok.example/").value()}));
}

// The fake app supplies the version, the product name, the arguments and the bundle path. Until
// defaults are registered there is no target, comparator or header.
TEST(UpdaterBuilding, TakesEverythingFromTheApplication) {
  const json section = {{"pubkey", kKey},
                        {"endpoints", {"https://a.example/latest.json"}},
                        {"windows", {{"installerArgs", {"/quiet"}}}}};
  auto app = make_app(section);
  auto built = updater(app);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->current_version().to_string(), "1.2.1");
  EXPECT_EQ(built->product_name(), "Varlo");
  EXPECT_EQ(built->endpoints().size(), 1u);
  EXPECT_EQ(built->extract_path(), "/Applications/Varlo.app");
  EXPECT_EQ(built->current_exe_args(), app->args);
  EXPECT_EQ(built->installer_arguments(), std::vector<std::string>{"/quiet"});
  EXPECT_EQ(built->arch(), arch_name);
  EXPECT_FALSE(built->target());
  EXPECT_FALSE(built->version_comparator());
  EXPECT_TRUE(built->headers().empty());
  // The hook runs the application's cleanup exactly once.
  ASSERT_TRUE(built->on_before_exit());
  (*built->on_before_exit())();
  EXPECT_EQ(app->cleanups, 1);

  // Registered defaults reach the builder.
  auto state = std::make_shared<UpdaterState>(*app->state);
  ASSERT_TRUE(state->default_headers.append("X-Channel", "beta"));
  state->target = "custom";
  state->default_comparator = std::make_shared<const VersionComparator>([](const SemVer&, const RemoteRelease&) {
    return true;
  });
  app->state = state;
  app->args.clear();
  auto with_defaults = updater(app);
  ASSERT_TRUE(with_defaults);
  // Lookup by a lower-case name finds the header appended as X-Channel.
  EXPECT_EQ(with_defaults->headers().get_all("x-channel"), std::vector<std::string>{"beta"});
  EXPECT_EQ(with_defaults->target(), "custom");
  // The same shared comparator is handed over, not a copy.
  EXPECT_EQ(with_defaults->version_comparator(), state->default_comparator);
  EXPECT_TRUE(with_defaults->current_exe_args().empty());
}

TEST(UpdaterBuilding, FailsWithoutExecutableOrBundlePath) {
  auto app = make_app(json{{"pubkey", kKey}, {"endpoints", {"https://a.example/"}}});
  // A failure to find the executable surfaces as IoFailure and keeps the errno code.
  app->exe = tl::unexpected(IoError::from_errno(ENOENT));
  auto no_exe = updater(app);
  ASSERT_FALSE(no_exe);
  EXPECT_EQ(no_exe.error().kind(), ErrorKind::IoFailure);
  EXPECT_EQ(no_exe.error().io_code(), std::errc::no_such_file_or_directory);

  // A bare file name has no parent directory to derive the bundle from, which gives NoExtractPath.
  app->exe = std::filesystem::path("varlo");  // no parent directory
  auto no_bundle = updater(app);
  ASSERT_FALSE(no_bundle);
  EXPECT_EQ(no_bundle.error().kind(), ErrorKind::NoExtractPath);

  // Without registered state the updater cannot be built at all.
  app->state = nullptr;
  EXPECT_FALSE(updater(app));
}

TEST(UpdaterBuilding, HeaderRejectsInvalidNamesAndValues) {
  auto builder = updater_builder(make_app(json{{"pubkey", kKey}, {"endpoints", {"https://a.example/"}}})).value();
  struct Case {
    const char* name;
    std::string header;
    std::string value;
    bool ok;
  };
  // Names must be non-empty and consist of token characters. Values may hold tabs and bytes from
  // 0x80 up, but not CR, LF, NUL or DEL.
  const Case cases[] = {
      {"plain", "X-Token", "abc def", true},
      {"token symbols", "x!#$%&'*+-.^_`|~9", "v", true},
      {"empty value", "X-Empty", "", true},
      {"tab and obs-text", "X-Text", "a\tb\xc3\xa9", true},
      {"empty name", "", "v", false},
      {"space in name", "X Token", "v", false},
      {"colon in name", "X:Token", "v", false},
      {"non-ASCII name", "X-\xc3\xa9", "v", false},
      {"CR LF in value", "X-Token", "a\r\nInjected: 1", false},
      {"LF in value", "X-Token", "a\nb", false},
      {"NUL in value", "X-Token", std::string("a\0b", 3), false},
      {"DEL in value", "X-Token", "a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = builder.header(c.header, c.value);
    // A rejected header is reported as an HttpRequest error.
    EXPECT_EQ(static_cast<bool>(result), c.ok);
    if (!result) {
      EXPECT_EQ(result.error().kind(), ErrorKind::HttpRequest);
    }
  }
  auto built = builder.build().value();
  // Four of the twelve headers were valid, so each rejected call left the builder unchanged.
  EXPECT_EQ(built.headers().size(), 4u);
}

TEST(EndpointAddress, ReplacesPlaceholdersInOrder) {
  struct Case {
    const char* endpoint;
    const char* version;
    std::optional<std::string> target;
    std::string expected;
  };
  const std::string os(os_name);
  const std::string arch(arch_name);
  // The target is replaced before the arch, so a target of "{{arch}}" ends up as the arch name.
  // "+" in the version becomes %2B. Without a set target the OS name is used, and the bundle type
  // here is "app".
  const Case cases[] = {
      {"https://s.example/desktop-releases/latest-{{target}}.json", "1.2.1", std::nullopt,
       "https://s.example/desktop-releases/latest-" + os + ".json"},
      {"https://s.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "1.2.1", "beta",
       "https://s.example/beta/" + arch + "/1.2.1/app"},
      {"https://s.example/u?v={{current_version}}&t={{target}}&a={{arch}}&b={{bundle_type}}", "1.0.0-rc.1+build.5",
       std::nullopt, "https://s.example/u?v=1.0.0-rc.1%2Bbuild.5&t=" + os + "&a=" + arch + "&b=app"},
      {"https://s.example/{{current_version}}", "1.0.0+b", std::nullopt, "https://s.example/1.0.0%2Bb"},
      // A target that itself looks like a placeholder is replaced by the later steps.
      {"https://s.example/{{target}}", "1.0.0", "{{arch}}", "https://s.example/" + arch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto app = make_app(json{{"pubkey", kKey}, {"endpoints", {c.endpoint}}}, c.version);
    auto builder = updater_builder(app).value();
    if (c.target) builder.target(*c.target);
    auto built = builder.build().value();
    // Called directly, without a check, so only the address is built.
    auto address = built.endpoint_address(built.endpoints()[0]);
    ASSERT_TRUE(address) << address.error().message();
    EXPECT_EQ(address->href(), c.expected);
  }
}

TEST(EndpointAddress, BadUrlEndsTheCheckBeforeAnyRequest) {
  // The target lands in the host and makes it invalid.
  auto app = make_app(json{{"pubkey", kKey}, {"endpoints", {"https://{{target}}.example/x", "https://127.0.0.1:1/"}}});
  auto builder = updater_builder(app).value();
  builder.target("bad host");
  // "bad host" puts a space into the host. The check ends with BadUrl before any request, and the
  // second endpoint is never tried.
  auto result = builder.build().value().check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::BadUrl);
}

TEST(HttpDetails, ContentLengthRule) {
  struct Case {
    const char* raw;
    std::optional<std::uint64_t> expected;
  };
  // Only digits with at most one leading plus are accepted, and leading zeros are fine. Values go
  // up to UINT64_MAX, and one more overflows to nullopt. Signs, spaces, hex, control bytes and
  // non-ASCII all fail.
  const Case cases[] = {
      {"0", 0},
      {"123", 123},
      {"+123", 123},
      {"00042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1\x01", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(detail::parse_content_length(c.raw), c.expected);
  }
}

// Known codes get their standard phrase; unknown codes such as 299 and 599 get an empty one.
TEST(HttpDetails, ReasonPhrases) {
  EXPECT_EQ(detail::reason_phrase(404), "Not Found");
  EXPECT_EQ(detail::reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(detail::reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(detail::reason_phrase(429), "Too Many Requests");
  EXPECT_TRUE(detail::reason_phrase(299).empty());
  EXPECT_TRUE(detail::reason_phrase(599).empty());
}

TEST(ArchiveBytesBuffer, GrowsAcrossRemapsWithoutLosingBytes) {
  ArchiveBytes buffer;
  std::vector<std::uint8_t> expected;
  std::vector<std::uint8_t> chunk(300 * 1000);
  for (int round = 0; round < 40; ++round) {  // 12 MB: several remaps, past the huge-page hint
    // Each chunk starts at the round number and wraps at 256, so the rounds differ and a misplaced
    // chunk would show up in the memcmp.
    std::iota(chunk.begin(), chunk.end(), static_cast<std::uint8_t>(round));
    ASSERT_TRUE(buffer.append(chunk.data(), chunk.size()));
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_EQ(std::memcmp(buffer.bytes().data(), expected.data(), expected.size()), 0);

  // The moved-from buffer is left empty, and the moved-to one keeps every byte.
  ArchiveBytes moved = std::move(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.size(), expected.size());
  // A zero-length append succeeds without changing the contents.
  EXPECT_TRUE(moved.append("", 0));
  moved.clear();
  EXPECT_TRUE(moved.bytes().empty());
}

}  // namespace
}  // namespace varlo::updater
