// The release check against a real HTTPS server on 127.0.0.1 whose certificate comes from a test
// CA made by openssl; the client trusts that CA only through the customisation hook.

#include <gtest/gtest.h>

#include "loopback_updater.h"
#include "varlo/log.h"
#include "varlo/updater/manifest.h"
#include "varlo/updater/updater.h"

namespace varlo::updater {
namespace {

using nlohmann::json;
using namespace varlo::test;  // the loopback server, the test CA, files and programs

// Only passed through: the test that offers an update expects it back unchanged in the update's
// configuration.
const std::string kKey = "dW50cnVzdGVkIGNvbW1lbnQ6IGtleQpSV1E9Cg==";
// Stands for the "!" entries in the tables, an endpoint whose request fails before any server sees
// it.
const std::string kRefused = "https://127.0.0.1:1/refused.json";  // nothing listens on port 1

// Builds the nested form with a `platforms` object. Its archive URL is never fetched by a check,
// which is why the `contacted` lists hold only manifest paths.
json manifest(const std::string& version, const std::string& platform = kPlatform) {
  return {{"version", version},
          {"notes", "Fixes"},
          {"pub_date", "2024-05-06T07:08:09Z"},
          {"platforms", {{platform, {{"url", "https://127.0.0.1:1/varlo.tar.gz"}, {"signature", "c2lnbmF0dXJl"}}}}}};
}

// A loopback route answering 200 with JSON. The body is serialized to text because the route
// carries raw bytes.
json ok(const json& body) {
  return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}

// The loopback fixture provides `server`, `ca`, `serve`, `paths` and `updater_for`.
class CheckTest : public LoopbackUpdaterTest {
 protected:
  // An updater for these endpoints that trusts the test CA; `tweak` sets further options.
  Updater make_updater(const std::vector<std::string>& endpoints, const std::string& version = "1.2.1",
                       const std::function<void(UpdaterBuilder&)>& tweak = {}, json extra_config = json::object()) {
    // update() replaces existing keys, so `extra_config` can override the pubkey or the endpoints
    // as well as add keys.
    json section = {{"pubkey", kKey}, {"endpoints", endpoints}};
    section.update(extra_config);
    return updater_for(section, version, tweak);
  }
};

// The manifest says "v1.3.0". The update reports "1.3.0", so the leading v is dropped when the
// version is read, while raw_json keeps the original text.
TEST_F(CheckTest, OfferedReleaseBecomesAnUpdate) {
  json body = manifest("v1.3.0");
  serve({{"/latest.json", ok(body)}});
  auto result = make_updater({server.url("/latest.json")}).check();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->has_value());
  // The result holds an optional update: the first dereference unwraps the success, the second
  // unwraps the optional.
  const Update& update = **result;
  EXPECT_EQ(update.current_version, "1.2.1");
  EXPECT_EQ(update.version, "1.3.0");
  EXPECT_EQ(update.body, "Fixes");
  ASSERT_TRUE(update.date);
  EXPECT_EQ(update.date->year, 2024);
  EXPECT_EQ(update.raw_json, body);
  EXPECT_EQ(update.target, os_name);
  EXPECT_EQ(update.download_url.href(), "https://127.0.0.1:1/varlo.tar.gz");
  EXPECT_EQ(update.signature, "c2lnbmF0dXJl");
  EXPECT_EQ(update.extract_path, "/Applications/Varlo.app");
  EXPECT_EQ(update.product_name, "Varlo");
  EXPECT_EQ(update.config.pubkey, kKey);
  EXPECT_TRUE(update.request.client_customizer);

  // One endpoint and a release that is found, so exactly one request.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header_of(requests[0], "Accept"), "application/json");
  EXPECT_EQ(header_of(requests[0], "User-Agent"), "varlo-updater/1.2.1");  // the application's version
}

// Each case lists its endpoints and the server paths that must be reached, in order.
TEST_F(CheckTest, ResponseTableAcrossEndpoints) {
  serve({{"/204", {{"status", 204}}},
         {"/404", {{"status", 404}}},
         {"/500", {{"status", 500}, {"body", "oops"}}},
         {"/good", ok(manifest("2.0.0"))},
         {"/empty", {{"status", 200}, {"body", ""}}},
         {"/text", {{"status", 200}, {"body", "<html>not json</html>"}}},
         {"/cut", {{"status", 200}, {"body", "{\"version\": \"2.0"}}},
         {"/noversion", ok(json{{"notes", "x"}})},
         // The head arrives, the body ends before its Content-Length.
         {"/cut-short", {{"status", 200}, {"fault", "short"}, {"body", manifest("2.0.0").dump()}}},
         {"/garbage", {{"fault", "garbage"}}}});
  // NoUpdate means success without a release; Error carries the expected ErrorKind.
  enum class Expect { NoUpdate, Update, Error };
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    Expect expect;
    ErrorKind kind;
    std::vector<std::string> contacted;
  };
  // The rules the cases pin down. A 204, or a 200 whose body cannot be read as JSON, ends the
  // check at once. A 404, JSON without a version, a failed connection or a garbage answer moves on
  // to the next endpoint. A found release discards any earlier error. When all endpoints fail, the
  // first recorded error is kept.
  const Case cases[] = {
      {"204 ends the check at once", {"/204", "/good"}, Expect::NoUpdate, {}, {"/204"}},
      {"204 ends it even after a recorded error", {"!", "/204", "/good"}, Expect::NoUpdate, {}, {"/204"}},
      {"connect failure then 500 keeps the first error", {"!", "/500"}, Expect::Error, ErrorKind::HttpClient, {"/500"}},
      {"every endpoint 404", {"/404", "/404"}, Expect::Error, ErrorKind::NoRelease, {"/404", "/404"}},
      {"connect failure then a release", {"!", "/good"}, Expect::Update, {}, {"/good"}},
      {"empty 200 body ends at once", {"/empty", "/good"}, Expect::Error, ErrorKind::HttpClient, {"/empty"}},
      {"non-JSON 200 ends at once", {"/text", "/good"}, Expect::Error, ErrorKind::HttpClient, {"/text"}},
      {"truncated JSON ends at once", {"/cut", "/good"}, Expect::Error, ErrorKind::HttpClient, {"/cut"}},
      {"body cut short ends at once", {"/cut-short", "/good"}, Expect::Error, ErrorKind::HttpClient, {"/cut-short"}},
      {"JSON without version: next endpoint", {"/noversion", "/good"}, Expect::Update, {}, {"/noversion", "/good"}},
      {"JSON without version last", {"/noversion", "/404"}, Expect::Error, ErrorKind::ManifestJson,
       {"/noversion", "/404"}},
      {"a release clears a recorded error", {"!", "/noversion", "/good"}, Expect::Update, {}, {"/noversion", "/good"}},
      {"garbage answer is a failed request", {"/garbage", "/good"}, Expect::Update, {}, {"/garbage", "/good"}},
      {"garbage answer last", {"/404", "/garbage"}, Expect::Error, ErrorKind::HttpClient, {"/404", "/garbage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears earlier cases' requests so paths() sees only this case.
    server.clear_requests();
    std::vector<std::string> endpoints;
    // "!" becomes the refused endpoint. Nothing reaches the server for it, so it never shows in
    // `contacted`.
    for (const auto& e : c.endpoints) endpoints.push_back(e == "!" ? kRefused : server.url(e));
    auto result = make_updater(endpoints).check();
    switch (c.expect) {
      case Expect::NoUpdate:
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_FALSE(result->has_value());
        break;
      case Expect::Update:
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_TRUE(result->has_value());
        // Every Update case ends at /good, whose release is 2.0.0.
        EXPECT_EQ((*result)->version, "2.0.0");
        break;
      case Expect::Error:
        ASSERT_FALSE(result);
        // For a connect failure followed by a 500, the kind is that of the first error,
        // HttpClient.
        EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
        break;
    }
    // Compares the server-side request paths in the order they arrived.
    EXPECT_EQ(paths(), c.contacted);
  }
}

TEST_F(CheckTest, ErrorsCarryTheirMessages) {
  serve({{"/404", {{"status", 404}}}, {"/500", {{"status", 500}}}});
  auto refused = make_updater({kRefused, server.url("/500")}).check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::HttpClient);
  // The first endpoint's failure, in the client's own words, with nothing in front.
  EXPECT_EQ(refused.error().message().rfind("error sending request for url (" + kRefused + ")", 0), 0u)
      << refused.error().message();

  // When every endpoint answers 404, the check fails with a fixed message instead of any one
  // response's status.
  auto none = make_updater({server.url("/404")}).check();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Could not fetch a valid release JSON from the remote");
}

// A release must be strictly newer than the running 1.2.1: 1.0.0 and v1.2.1 both give no update.
TEST_F(CheckTest, VersionTestAndPlatformChoice) {
  serve({{"/older", ok(manifest("1.0.0"))},
         {"/same", ok(manifest("v1.2.1"))},
         {"/newer", ok(manifest("1.2.2"))},
         {"/elsewhere", ok(manifest("9.0.0", "plan9-mips"))},
         {"/elsewhere-old", ok(manifest("0.1.0", "plan9-mips"))}});
  auto older = make_updater({server.url("/older")}).check();
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->has_value());
  auto same = make_updater({server.url("/same")}).check();
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());

  // The platform choice fails even when the release is not newer.
  for (const char* path : {"/elsewhere", "/elsewhere-old"}) {
    SCOPED_TRACE(path);
    auto missing = make_updater({server.url(path)}).check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::PlatformsMissing);
    // Without a set target the check looks for two keys in this order, the platform with "-app"
    // and then the platform alone, and reports both when neither exists.
    EXPECT_EQ(missing.error().platforms(),
              (std::vector<std::string>{kPlatform + "-app", kPlatform}));
  }
  // With a target set, only that key is looked up, and the error is the singular PlatformMissing.
  auto with_target = make_updater({server.url("/newer")}, "1.2.1", [](UpdaterBuilder& b) { b.target("beta"); }).check();
  ASSERT_FALSE(with_target);
  EXPECT_EQ(with_target.error().kind(), ErrorKind::PlatformMissing);
  EXPECT_EQ(with_target.error().message(), "the platform `beta` was not found in the response `platforms` object");

  // A comparator replaces the built-in test and sees the running version and the release.
  std::string seen;
  // The comparator returns true for any release, so the older 1.0.0 is offered. Its argument shows
  // the order: running version first, release second.
  auto downgrade = make_updater({server.url("/older")}, "1.2.1", [&](UpdaterBuilder& b) {
                     b.version_comparator([&](const SemVer& current, const RemoteRelease& release) {
                       seen = current.to_string() + " -> " + release.version.to_string();
                       return true;
                     });
                   }).check();
  ASSERT_TRUE(downgrade);
  ASSERT_TRUE(downgrade->has_value());
  EXPECT_EQ((*downgrade)->version, "1.0.0");
  EXPECT_EQ(seen, "1.2.1 -> 1.0.0");
}

// "+" in the version is sent as %2B and the target becomes the OS name. A configured Accept header
// replaces the default instead of adding a second one.
TEST_F(CheckTest, RequestCarriesEncodedVersionAndConfiguredHeaders) {
  serve({{"/q", {{"status", 204}}}});
  auto result = make_updater({server.url("/q?v={{current_version}}&t={{target}}")}, "1.2.1-rc.1+build.5",
                             [](UpdaterBuilder& b) {
                               // ASSERT inside the lambda returns only from the lambda, so a
                               // rejected header fails the test without stopping the build.
                               ASSERT_TRUE(b.header("Accept", "application/vnd.varlo+json"));
                               ASSERT_TRUE(b.header("X-Channel", "beta"));
                             })
                    .check();
  ASSERT_TRUE(result) << result.error().message();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("path"), "/q?v=1.2.1-rc.1%2Bbuild.5&t=" + std::string(os_name));
  EXPECT_EQ(header_of(requests[0], "Accept"), "application/vnd.varlo+json");
  EXPECT_EQ(header_of(requests[0], "X-Channel"), "beta");
  // Each header is a name/value pair, and element 0 is its name.
  int accepts = 0;
  for (const auto& h : requests[0].at("headers")) accepts += h.at(0) == "Accept";
  EXPECT_EQ(accepts, 1);
}

TEST_F(CheckTest, CertificatesAreAlwaysVerified) {
  // Both servers answer every path from their "default" route, so only the certificate decides
  // whether the check succeeds.
  HttpsServer selfsigned(ca.selfsigned_cert(), ca.selfsigned_key(), {{"default", ok(manifest("2.0.0"))}});
  HttpsServer otherhost(ca.otherhost_cert(), ca.otherhost_key(), {{"default", ok(manifest("2.0.0"))}});
  serve({{"/good", ok(manifest("2.0.0"))}});
  // The dangerous keys are read but never relax verification.
  const json dangerous = {{"dangerousAcceptInvalidCerts", true}, {"dangerousAcceptInvalidHostnames", true}};
  struct Case {
    const char* name;
    std::string endpoint;
    bool trust_test_ca;
  };
  const Case cases[] = {
      {"self-signed certificate", selfsigned.url("/latest.json"), true},
      {"certificate for another host", otherhost.url("/latest.json"), true},
      {"test CA not trusted by the system store", server.url("/good"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json section = {{"pubkey", kKey}, {"endpoints", {c.endpoint}}};
    section.update(dangerous);
    // Built directly rather than through updater_for, so each case can choose whether the test CA
    // is trusted.
    auto builder = updater_builder(test::make_app(section)).value();
    if (c.trust_test_ca) builder.configure_client(trust(ca.ca_cert()));
    auto result = builder.build().value().check();
    ASSERT_FALSE(result);
    // Every case must fail even with both dangerous flags set.
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient) << result.error().message();
  }

  // The other host's certificate is good for the name it was issued to.
  const std::string port = std::to_string(otherhost.port());
  auto builder = updater_builder(test::make_app(json{{"pubkey", kKey},
                                                     {"endpoints", {"https://other.invalid:" + port + "/x.json"}}}))
                     .value();
  // resolve maps the name to loopback. The connection goes to the local server while the
  // certificate is checked against other.invalid, the name it was issued for. The format is
  // host:port:address.
  builder.configure_client([&](ClientBuilder& client) -> ClientBuilder& {
    return client.ca_pem(read_file(ca.ca_cert())).resolve("other.invalid:" + port + ":127.0.0.1");
  });
  auto named = builder.build().value().check();
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(named->has_value());
}

TEST_F(CheckTest, RedirectsStayOnHttps) {
  // Would serve a release on any path. The test passes only if it is never asked.
  HttpsServer plain({}, {}, {{"default", ok(manifest("2.0.0"))}});
  // /downgrade leads to plain http and /loop redirects to itself. Both must end in a client error
  // rather than a fetch or an endless chain.
  serve({{"/moved", {{"redirect", server.url("/good")}}},
         {"/good", ok(manifest("2.0.0"))},
         {"/downgrade", {{"status", 301}, {"redirect", plain.url("/latest.json")}}},
         {"/loop", {{"redirect", server.url("/loop")}}}});
  auto followed = make_updater({server.url("/moved")}).check();
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_TRUE(followed->has_value());

  for (const char* path : {"/downgrade", "/loop"}) {
    SCOPED_TRACE(path);
    auto refused = make_updater({server.url(path)}).check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::HttpClient) << refused.error().message();
  }
  // The redirect to http was refused before any connection to the plain server was made.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(CheckTest, ProxySelection) {
  ConnectProxy proxy;
  serve({{"/latest.json", ok(manifest("2.0.0"))}});
  // The CONNECT line the proxy records for a tunnel to the server.
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(server.port());
  // These variables are cleared so the surrounding environment cannot steer proxy choice.
  // HTTPS_PROXY is set only further down.
  ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  ScopedEnv all_lower("all_proxy", std::nullopt);
  ScopedEnv all_upper("ALL_PROXY", std::nullopt);
  ScopedEnv https_lower("https_proxy", std::nullopt);
  const auto endpoint = server.url("/latest.json");
  auto expect_update = [](const Result<std::optional<Update>>& result) {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->has_value());
  };

  {
    SCOPED_TRACE("configured proxy");
    auto result = make_updater({endpoint}, "1.2.1", [&](UpdaterBuilder& b) { b.proxy(Url::parse(proxy.url()).value()); })
                      .check();
    expect_update(result);
    // The configured proxy was used for exactly one tunnel.
    EXPECT_EQ(proxy.connects(), std::vector<std::string>{target});
  }
  // From here until the end of the test, HTTPS_PROXY points at the proxy.
  ScopedEnv https_upper("HTTPS_PROXY", proxy.url());
  {
    SCOPED_TRACE("HTTPS_PROXY from the environment");
    expect_update(make_updater({endpoint}).check());
    // A second CONNECT shows that the environment variable alone picked the proxy.
    EXPECT_EQ(proxy.connects().size(), 2u);
  }
  {
    SCOPED_TRACE("proxy_disabled ignores HTTPS_PROXY");
    expect_update(make_updater({endpoint}, "1.2.1", [](UpdaterBuilder& b) { b.proxy_disabled(); }).check());
    // Still two CONNECTs, so disabling the proxy overrides the environment.
    EXPECT_EQ(proxy.connects().size(), 2u);
  }
  {
    SCOPED_TRACE("NO_PROXY excludes the host");
    // The exclusion names the endpoint's host exactly, so the request goes direct.
    ScopedEnv exclude("NO_PROXY", "127.0.0.1");
    expect_update(make_updater({endpoint}).check());
    EXPECT_EQ(proxy.connects().size(), 2u);
  }
  {
    SCOPED_TRACE("a proxy that refuses connections fails the request");
    auto result = make_updater({endpoint}, "1.2.1", [](UpdaterBuilder& b) {
                    // Nothing listens on port 1, so the tunnel cannot be opened.
                    b.proxy(Url::parse("http://127.0.0.1:1").value());
                  }).check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient);
  }
  {
    SCOPED_TRACE("a proxy the client cannot use ends the check before any request");
    server.clear_requests();
    // Two endpoints, yet the server sees no request: the ftp proxy stops the client from being
    // built, and the second endpoint is never tried.
    auto result = make_updater({endpoint, endpoint}, "1.2.1", [](UpdaterBuilder& b) {
                    b.proxy(Url::parse("ftp://127.0.0.1:21").value());
                  }).check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient);
    EXPECT_NE(result.error().message().find("unsupported scheme"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
  }
}

// The server stalls for 30 s before its headers, and the 300 ms timeout turns that into a failed
// request. A following endpoint is then tried, as after any other request failure.
TEST_F(CheckTest, TimeoutIsAFailedRequest) {
  serve({{"/slow", {{"status", 200}, {"fault", "stall_headers"}, {"stall_seconds", 30}}},
         {"/good", ok(manifest("2.0.0"))}});
  using namespace std::chrono_literals;
  auto limited = [](UpdaterBuilder& b) { b.timeout(300ms); };
  auto alone = make_updater({server.url("/slow")}, "1.2.1", limited).check();
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind(), ErrorKind::HttpClient);
  auto then_good = make_updater({server.url("/slow"), server.url("/good")}, "1.2.1", limited).check();
  ASSERT_TRUE(then_good) << then_good.error().message();
  EXPECT_TRUE(then_good->has_value());
}

// An error recorded in the hook fails the client's construction. The check ends before either
// endpoint is requested, and the hook's text survives in the message.
TEST_F(CheckTest, CustomisationHookFailureEndsTheCheck) {
  serve({{"/good", ok(manifest("2.0.0"))}});
  auto result = make_updater({server.url("/good"), server.url("/good")}, "1.2.1", [](UpdaterBuilder& b) {
                  b.configure_client([](ClientBuilder& client) -> ClientBuilder& {
                    client.record_error("no client for you");
                    return client;
                  });
                }).check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient);
  EXPECT_NE(result.error().message().find("no client for you"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

// Collects the updater's own records at Debug level from the process-wide sink.
TEST_F(CheckTest, DiagnosticRecords) {
  std::vector<std::string> records;
  log::set_sink(
      [&](log::Level, std::string_view target, std::string_view text) {
        if (target == "varlo_updater") records.emplace_back(text);
      },
      log::Level::Debug);
  serve({{"/404", {{"status", 404}}}, {"/204", {{"status", 204}}}, {"/bad", ok(json{{"x", 1}})}});
  // The result is discarded; only the records matter. /bad has no version, so its body is logged
  // and then fails to deserialize. The following 204 ends the check.
  static_cast<void>(make_updater({server.url("/404"), server.url("/bad"), server.url("/204")},
                                 "1.2.1", [](UpdaterBuilder& b) { b.proxy_disabled(); })
                        .check());
  // Reset before any assertion, because the sink refers to the local `records` vector, which is
  // gone once the test returns.
  log::set_sink({}, log::Level::Off);
  // Matches record prefixes, since the records go on with details such as URLs and errors.
  auto has = [&](const std::string& prefix) {
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("checking for updates " + server.url("/404")));
  EXPECT_TRUE(has("disabling proxy"));
  EXPECT_TRUE(has("update endpoint did not respond with a successful status code"));
  EXPECT_TRUE(has("update response: {\"x\":1}"));
  EXPECT_TRUE(has("failed to deserialize update response: "));
  EXPECT_TRUE(has("update endpoint returned 204 No Content"));
}

}  // namespace
}  // namespace varlo::updater
